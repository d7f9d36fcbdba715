#ifndef TERVALO_ROBUST_SAMPLE_CONSENSUS_ESTIMATOR_HPP
#define TERVALO_ROBUST_SAMPLE_CONSENSUS_ESTIMATOR_HPP

// Sample consensus over a problem-specific Estimator: draws minimal samples,
// scores every candidate over all data, keeps the best and shrinks the
// iteration bound as better models appear. RANSAC, PROSAC and exhaustive
// pairs differ only in the sampler. The parameters and the estimator belong
// to the caller and must outlive this object; one thread at a time.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "robust/exhaustive_sampler.hpp"
#include "robust/prosac_sampler.hpp"
#include "robust/quality_measurement.hpp"
#include "robust/random_sampler.hpp"
#include "robust/sample_consensus.hpp"

namespace robust {

template <typename ModelEstimator> class SampleConsensusEstimator {
public:
    using Datum = typename ModelEstimator::Datum;
    using Model = typename ModelEstimator::Model;

    SampleConsensusEstimator(const SampleConsensusParameters *parameters,
                             const ModelEstimator *estimator)
        : parameters(parameters), estimator(estimator) {}

    virtual bool initialize() { return true; }
    virtual ~SampleConsensusEstimator() = default;

    // `bestModel` is read and written: it is replaced only by a better
    // candidate. Returns false when the sampler cannot serve these data or no
    // sample gave any candidate model (the summary then has no inliers).
    virtual bool estimate(const std::vector<Datum> &data, Model *bestModel,
                          SampleConsensusSummary *summary);

protected:
    bool installSampler(std::unique_ptr<Sampler> newSampler);
    // The cost of a candidate over all data, its inliers into
    // candidateInliers. Returns false as soon as the running cost shows that
    // the candidate cannot beat `bestCost` (the cost only grows), which
    // leaves the choice of the best model exactly as a full scoring would.
    bool scoreCandidate(const std::vector<Datum> &data, const Model &candidate, double bestCost,
                        double &cost);
    // False as soon as the lower bounds of an unfinished candidate's
    // residuals cost no less than `bestCost`.
    bool boundCanBeat(const std::vector<Datum> &data, const Model &candidate, double bestCost);
    // The cost of the residuals `fillResiduals(begin, end, out)` writes, range
    // by range; false as soon as it can no longer fall below `bestCost`.
    template <typename FillResiduals>
    bool costStaysBelow(std::size_t n, double bestCost, double &cost, FillResiduals fillResiduals);

    std::unique_ptr<Sampler> sampler;
    std::unique_ptr<QualityMeasurement> qualityMeasurement;
    const SampleConsensusParameters *parameters;
    const ModelEstimator *estimator;

    // Kept between calls so steady-state iterations do not allocate.
    std::vector<int> sampleIndices;
    std::vector<Model> candidateModels;
    std::vector<int> candidateInliers;
    std::vector<Datum> sampleData;
    std::vector<double> candidateResiduals;
    std::vector<double> finalResiduals;
};

template <typename ModelEstimator> class Ransac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override {
        return this->installSampler(std::make_unique<RandomSampler>(
            this->parameters->rng, static_cast<int>(this->estimator->sampleSize())));
    }
};

template <typename ModelEstimator> class Prosac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override {
        return this->installSampler(std::make_unique<ProsacSampler>(
            this->parameters->rng, static_cast<int>(this->estimator->sampleSize())));
    }
};

// Draws pairs only, so it refuses estimators whose sample size is not 2 (it
// then has no sampler and every estimate returns false).
template <typename ModelEstimator>
class ExhaustiveRansac : public SampleConsensusEstimator<ModelEstimator> {
public:
    using SampleConsensusEstimator<ModelEstimator>::SampleConsensusEstimator;
    bool initialize() override {
        const int size = static_cast<int>(this->estimator->sampleSize());
        if (size != 2) return false;
        return this->installSampler(
            std::make_unique<ExhaustiveSampler>(this->parameters->rng, size));
    }
};

// The variant chosen by `type`, initialized. A failed initialization is
// reported on standard output; the object is returned all the same.
template <typename ModelEstimator>
std::unique_ptr<SampleConsensusEstimator<ModelEstimator>>
createSampleConsensusEstimator(SampleConsensusType type,
                               const SampleConsensusParameters *parameters,
                               const ModelEstimator *estimator) {
    std::unique_ptr<SampleConsensusEstimator<ModelEstimator>> result;
    switch (type) {
    case SampleConsensusType::PROSAC:
        result = std::make_unique<Prosac<ModelEstimator>>(parameters, estimator);
        break;
    case SampleConsensusType::EXHAUSTIVE:
        result = std::make_unique<ExhaustiveRansac<ModelEstimator>>(parameters, estimator);
        break;
    default:
        result = std::make_unique<Ransac<ModelEstimator>>(parameters, estimator);
        break;
    }
    if (!result->initialize()) {
        std::printf("Could not initialize ransac estimator for estimating two view "
                    "reconstructions\n");
    }
    return result;
}

template <typename ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::installSampler(std::unique_ptr<Sampler> newSampler) {
    sampler = std::move(newSampler);
    // The threshold is copied now; later changes of the record do not reach it.
    if (parameters->useMle) {
        qualityMeasurement = std::make_unique<MLEQualityMeasurement>(parameters->errorThreshold);
    } else {
        qualityMeasurement = std::make_unique<InlierSupport>(parameters->errorThreshold);
    }
    return qualityMeasurement->initialize();
}

template <typename ModelEstimator>
template <typename FillResiduals>
bool SampleConsensusEstimator<ModelEstimator>::costStaysBelow(std::size_t n, double bestCost, double &cost,
                                                              FillResiduals fillResiduals) {
    // Small enough that a bad candidate stops after a fraction of the data,
    // large enough that the test costs little.
    constexpr std::size_t RANGE = 16;
    // A partial sum bounds the whole only when no term is negative.
    const bool canStop = !parameters->useMle || estimator->nonNegativeErrors();
    candidateResiduals.resize(n);
    candidateInliers.clear();
    cost = 0.0;
    for (std::size_t begin = 0; begin < n; begin += RANGE) {
        const std::size_t end = std::min(n, begin + RANGE);
        fillResiduals(begin, end, candidateResiduals.data());
        qualityMeasurement->accumulateCost(candidateResiduals.data(), begin, end, cost,
                                           &candidateInliers);
        if (canStop && !(cost < bestCost)) return false;
    }
    return true;
}

template <typename ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::scoreCandidate(const std::vector<Datum> &data,
                                                              const Model &candidate,
                                                              double bestCost, double &cost) {
    return costStaysBelow(data.size(), bestCost, cost, [&](std::size_t begin, std::size_t end, double *out) {
        estimator->residualRange(data, begin, end, candidate, out);
    });
}

template <typename ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::boundCanBeat(const std::vector<Datum> &data,
                                                            const Model &candidate,
                                                            double bestCost) {
    double cost = 0.0;
    return costStaysBelow(data.size(), bestCost, cost,
                          [&](std::size_t begin, std::size_t end, double *out) {
                              estimator->lowerBoundRange(data, begin, end, candidate, out);
                          }) &&
           cost < bestCost;
}

template <typename ModelEstimator>
bool SampleConsensusEstimator<ModelEstimator>::estimate(const std::vector<Datum> &data,
                                                        Model *bestModel,
                                                        SampleConsensusSummary *summary) {
    summary->inliers.clear();
    const int n = static_cast<int>(data.size());
    if (!sampler || !sampler->initialize(n)) return false;

    summary->numInputDataPoints = n;
    const double s = estimator->sampleSize();
    const double logFailure = std::log(parameters->failureProbability);
    double bestCost = std::numeric_limits<double>::max();
    int bound = parameters->maxIterations;
    if (parameters->minInlierRatio > 0.0) {
        bound = std::min(
            bound, computeMaxIterations(*parameters, s, parameters->minInlierRatio, logFailure));
    }

    bool anyCandidate = false;
    for (summary->numIterations = 0; summary->numIterations < bound; ++summary->numIterations) {
        sampleIndices.clear();
        if (!sampler->sample(&sampleIndices)) continue;
        sampleData.resize(sampleIndices.size());
        for (std::size_t i = 0; i < sampleIndices.size(); ++i)
            sampleData[i] = data[sampleIndices[i]];

        candidateModels.clear();
        const bool staged = estimator->finishesModels();
        if (staged ? !estimator->estimateUnfinishedModels(sampleData, &candidateModels)
                   : !estimator->estimateModel(sampleData, &candidateModels)) {
            continue;
        }

        for (Model &candidate : candidateModels) {
            if (staged) {
                // Before the first candidate the bound may not decide: a
                // dropped candidate would still count as one.
                if (anyCandidate && !boundCanBeat(data, candidate, bestCost)) continue;
                if (!estimator->finishModel(sampleData, &candidate)) continue;
            }
            anyCandidate = true;
            double cost = 0.0;
            if (!scoreCandidate(data, candidate, bestCost, cost)) continue;
            if (cost < bestCost) {
                *bestModel = candidate;
                bestCost = cost;
                const double ratio = static_cast<double>(candidateInliers.size()) / n;
                // The bound only ever shrinks.
                if (!(s / n > ratio)) {
                    bound =
                        std::min(bound, computeMaxIterations(*parameters, s, ratio, logFailure));
                }
            }
        }
    }

    if (!anyCandidate) {
        summary->confidence = 0.0;
        return false;
    }
    estimator->residuals(data, *bestModel, &finalResiduals);
    qualityMeasurement->computeCost(finalResiduals, &summary->inliers);
    const double ratio = static_cast<double>(summary->inliers.size()) / n;
    summary->confidence = 1.0 - std::pow(1.0 - std::pow(ratio, s), summary->numIterations);
    return true;
}

} // namespace robust

#endif
