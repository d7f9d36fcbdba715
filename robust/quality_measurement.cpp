/*
 * Scores residuals in one pass by ascending index: each one below the threshold joins the inlier
 * list, the others only raise the cost. The whole-array and range versions make the same
 * comparison, so they agree on the inliers. The range versions keep their running total in the
 * caller's `cost`, which has to start at 0.
 */
#include "robust/quality_measurement.hpp"

namespace robust {

double InlierSupport::computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) {
    inliers->reserve(inliers->size() + residuals.size());
    int count = 0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        // A NaN residual fails this comparison and so counts as an outlier.
        if (residuals[i] < threshold) {
            inliers->push_back(static_cast<int>(i));
            ++count;
        }
    }
    return static_cast<double>(residuals.size()) - count;
}

void InlierSupport::accumulateCost(const double *residuals, std::size_t begin, std::size_t end,
                                   double &cost, std::vector<int> *inliers) const {
    // Counts the outliers: small whole numbers, exact in a double.
    for (std::size_t i = begin; i < end; ++i) {
        if (residuals[i] < threshold) {
            inliers->push_back(static_cast<int>(i));
        } else {
            cost += 1.0;
        }
    }
}

double MLEQualityMeasurement::computeCost(const std::vector<double> &residuals,
                                          std::vector<int> *inliers) {
    inliers->reserve(inliers->size() + residuals.size());
    double cost = 0.0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        // With a threshold of 2, residuals 0.5, 2 and 9 cost 0.5 + 2 + 2 = 4.5, and only index 0
        // is an inlier.
        if (residuals[i] < threshold) {
            inliers->push_back(static_cast<int>(i));
            cost += residuals[i];
        } else {
            cost += threshold;
        }
    }
    return cost;
}

} // namespace robust

namespace robust {

void MLEQualityMeasurement::accumulateCost(const double *residuals, std::size_t begin,
                                           std::size_t end, double &cost,
                                           std::vector<int> *inliers) const {
    for (std::size_t i = begin; i < end; ++i) {
        if (residuals[i] < threshold) {
            inliers->push_back(static_cast<int>(i));
            // Adding straight to the running cost keeps computeCost's order of additions; a
            // subtotal per range could round differently.
            cost += residuals[i];
        } else {
            cost += threshold;
        }
    }
}

} // namespace robust
