#ifndef TERVALO_ROBUST_QUALITY_MEASUREMENT_HPP
#define TERVALO_ROBUST_QUALITY_MEASUREMENT_HPP

// Scores of a candidate model over all residuals (lower is better), with its
// inliers: residuals strictly below the threshold. Owned by a consensus
// estimator, used by its thread.

#include <cstddef>
#include <vector>

namespace robust {

class QualityMeasurement {
public:
    explicit QualityMeasurement(double threshold) : threshold(threshold) {}
    virtual ~QualityMeasurement() = default;

    virtual bool initialize() { return true; }
    // Appends the inlier indices (ascending) without clearing the vector.
    virtual double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) = 0;
    // The same cost in pieces: adds the share of residuals[begin, end) to
    // `cost` and appends their inliers. Ranges taken in order from 0 to the
    // end give exactly computeCost's value; with non-negative residuals the
    // running cost never decreases.
    virtual void accumulateCost(const double *residuals, std::size_t begin, std::size_t end,
                                double &cost, std::vector<int> *inliers) const = 0;

protected:
    double threshold;
};

// Cost: the number of outliers.
class InlierSupport : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) override;
    void accumulateCost(const double *residuals, std::size_t begin, std::size_t end, double &cost,
                        std::vector<int> *inliers) const override;
};

// Cost: inlier residuals summed, every outlier counting the threshold.
class MLEQualityMeasurement : public QualityMeasurement {
public:
    using QualityMeasurement::QualityMeasurement;
    double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) override;
    void accumulateCost(const double *residuals, std::size_t begin, std::size_t end, double &cost,
                        std::vector<int> *inliers) const override;
};

} // namespace robust

#endif
