/*
 * Tests the sample consensus loop with a one-dimensional estimator simple enough for its results
 * to be worked out by hand. LocationEstimator averages the sample or plays back a script of
 * candidates, and counts its calls. The tests create the consensus object on pointers to the
 * parameters and the estimator, then compare the model and summary with known numbers.
 * StagedLocationEstimator splits candidate making into two stages and must lead to the same choice
 * as the single stage.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "robust/estimator.hpp"
#include "robust/sample_consensus_estimator.hpp"

namespace {

using robust::SampleConsensusParameters;
using robust::SampleConsensusSummary;
using robust::SampleConsensusType;

// 1-D location: the model is the mean of the sample, the error the distance.
// A script, when given, replaces the candidates of successive calls.
class LocationEstimator : public robust::Estimator<double, double> {
public:
    explicit LocationEstimator(double size = 2.0) : size(size) {}

    double sampleSize() const override { return size; }
    // Appends to models and leaves earlier entries alone, which StagedLocationEstimator relies on.
    // A scripted call plays entry (calls - 1) modulo the script length, so with three entries the
    // fourth call starts over; an empty entry counts as a failed estimate.
    bool estimateModel(const std::vector<double> &sample,
                       std::vector<double> *models) const override {
        // Counted before any return, so failed estimates show up too, and the script index below
        // starts at 0 on the first call.
        ++calls;
        if (failAlways) return false;
        if (!script.empty()) {
            const auto &candidates = script[(calls - 1) % script.size()];
            models->insert(models->end(), candidates.begin(), candidates.end());
            return !candidates.empty();
        }
        double sum = 0.0;
        for (double value : sample) sum += value;
        models->push_back(sum / static_cast<double>(sample.size()));
        return true;
    }
    double error(const double &datum, const double &model) const override {
        return std::abs(datum - model);
    }

    double size;
    bool failAlways = false;
    std::vector<std::vector<double>> script;
    // Mutable because estimateModel is const. It runs on across estimates, so a test that reads it
    // after reusing an estimator has to reset it first.
    mutable int calls = 0;
};

// Each call builds a new generator, and building one seeds the stream that the calling thread
// draws from. Two runs that both start here with one seed therefore draw the same samples.
SampleConsensusParameters parametersWithThreshold(double threshold, unsigned seed = 3) {
    SampleConsensusParameters parameters;
    parameters.rng = std::make_shared<robust::RandomNumberGenerator>(seed);
    parameters.errorThreshold = threshold;
    return parameters;
}

// 70 values near 5 (indices 0-69), then 30 far away.
std::vector<double> locationData() {
    // The near values cycle through 5.000 to 5.006 ten times, giving a mean of 5.003; the far ones
    // run from 20 to 107. A pair mixing both groups averages at least 12.5, far from the cluster.
    std::vector<double> data;
    for (int i = 0; i < 70; ++i) data.push_back(5.0 + 0.001 * (i % 7));
    for (int i = 0; i < 30; ++i) data.push_back(20.0 + 3.0 * i);
    return data;
}

// The unclamped count is log(failure) / log(1 - ratio^s), truncated and clamped to the two bounds.
// For s = 3, ratio 0.3 and failure 0.0001 that is -9.2103 / -0.02737 = 336.5, hence 336; with
// ratio 0.1 it is about 9206, so the maximum of 500 applies.
TEST(SampleConsensus, ComputeMaxIterations) {
    struct Case {
        double minIterations, maxIterations;
        bool larger;
        double sampleSize, ratio, failure;
        int expected;
    };
    const Case cases[] = {
        {100, INT_MAX, false, 3, 0.5, 0.01, 100},     // 34.49 clamped up
        {100, INT_MAX, false, 3, 0.3, 0.01, 168},     // 168.25 truncated
        {100, INT_MAX, true, 3, 0.3, 0.01, 566},      // one datum more per sample
        {100, 150, false, 3, 0.3, 0.01, 150},         // clamped down
        {100, INT_MAX, false, 3, 0.0, 0.01, INT_MAX}, // no inliers: 2e16 clamped
        {100, INT_MAX, false, 3, 1.0, 0.01, 100},     // all inliers
        {50, 500, false, 3, 0.3, 0.0001, 336},        // the pose finder's settings
        {50, 500, false, 3, 0.1, 0.0001, 500},
    };
    for (const Case &c : cases) {
        SampleConsensusParameters parameters;
        parameters.minIterations = static_cast<int>(c.minIterations);
        parameters.maxIterations = static_cast<int>(c.maxIterations);
        parameters.boundForLargerSample = c.larger;
        EXPECT_EQ(
            robust::computeMaxIterations(parameters, c.sampleSize, c.ratio, std::log(c.failure)),
            c.expected)
            << "s " << c.sampleSize << " r " << c.ratio;
    }
}

TEST(SampleConsensus, StrictThresholdInQualityMeasures) {
    const std::vector<double> residuals{0.5, 1.0, 1.5, 0.25};
    std::vector<int> inliers{42}; // appended to, not cleared
    robust::InlierSupport support(1.0);
    // The residual of 1.0 equals the threshold and is no inlier, which leaves indices 0 and 3. The
    // 42 already in the vector must not enter the cost.
    EXPECT_EQ(support.computeCost(residuals, &inliers), 2.0);
    EXPECT_EQ(inliers, (std::vector<int>{42, 0, 3}));

    inliers.clear();
    robust::MLEQualityMeasurement mle(1.0);
    // Each residual counts at most the threshold: 1.5 is cut to 1.0, and the sum is 2.75.
    EXPECT_DOUBLE_EQ(mle.computeCost(residuals, &inliers), 0.5 + 1.0 + 1.0 + 0.25);
    EXPECT_EQ(inliers, (std::vector<int>{0, 3}));

    // The default threshold -1 makes every datum an outlier (and, without
    // inliers, the loop runs up to maxIterations).
    LocationEstimator estimator;
    SampleConsensusParameters parameters = parametersWithThreshold(-1.0);
    parameters.maxIterations = 300;
    auto ransac = robust::createSampleConsensusEstimator(SampleConsensusType::RANSAC, &parameters,
                                                         &estimator);
    double model = 0.0;
    SampleConsensusSummary summary;
    // A candidate without a single inlier is still an estimate, so the call succeeds: the
    // distances are 0, and 0 < -1 is false.
    EXPECT_TRUE(ransac->estimate(std::vector<double>(10, 1.0), &model, &summary));
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(summary.numIterations, 300);
}

TEST(SampleConsensus, FindsInliersAndHonoursIterationBounds) {
    const std::vector<double> data = locationData();
    for (bool useMle : {false, true}) {
        SCOPED_TRACE(useMle ? "MLE" : "inlier support");
        LocationEstimator estimator;
        SampleConsensusParameters parameters = parametersWithThreshold(0.1);
        parameters.useMle = useMle;
        auto ransac = robust::createSampleConsensusEstimator(SampleConsensusType::RANSAC,
                                                             &parameters, &estimator);
        double model = -100.0;
        SampleConsensusSummary summary;
        ASSERT_TRUE(ransac->estimate(data, &model, &summary));
        EXPECT_NEAR(model, 5.003, 0.01);
        std::vector<int> expected(70);
        for (int i = 0; i < 70; ++i) expected[i] = i;
        EXPECT_EQ(summary.inliers, expected);
        EXPECT_EQ(summary.numInputDataPoints, 100);
        // r = 0.7 needs 7 iterations: the minimum of 100 holds.
        EXPECT_EQ(summary.numIterations, 100);
        // The ratio 0.7 squared is 0.49, taken as the chance that both members of a pair are
        // inliers; the confidence is that at least one of 100 pairs was such a pair.
        EXPECT_DOUBLE_EQ(summary.confidence, 1.0 - std::pow(1.0 - 0.49, 100));
    }

    // A model explaining everything lowers the bound to minIterations at once.
    LocationEstimator estimator(3.0);
    SampleConsensusParameters parameters = parametersWithThreshold(0.5);
    parameters.minIterations = 7;
    auto ransac = robust::createSampleConsensusEstimator(SampleConsensusType::RANSAC, &parameters,
                                                         &estimator);
    double model = 0.0;
    SampleConsensusSummary summary;
    ASSERT_TRUE(ransac->estimate(std::vector<double>(12, 2.0), &model, &summary));
    EXPECT_EQ(summary.numIterations, 7);
    EXPECT_EQ(summary.inliers.size(), 12u);
    EXPECT_EQ(summary.confidence, 1.0);

    // minInlierRatio bounds the loop before the first sample: 0.5 with s = 3
    // needs 34.5 iterations, so the bound becomes minIterations = 40.
    estimator.failAlways = true;
    estimator.calls = 0;
    // ransac was created before these changes and is expected to follow them, so it reads the
    // parameters and the estimator through its pointers; both must outlive it.
    parameters.minIterations = 40;
    parameters.minInlierRatio = 0.5;
    EXPECT_FALSE(ransac->estimate(std::vector<double>(12, 2.0), &model, &summary));
    EXPECT_EQ(summary.numIterations, 40);
    EXPECT_EQ(estimator.calls, 40);
}

TEST(SampleConsensus, NoCandidateMeansFailure) {
    LocationEstimator estimator;
    SampleConsensusParameters parameters = parametersWithThreshold(0.1);
    auto ransac = robust::createSampleConsensusEstimator(SampleConsensusType::RANSAC, &parameters,
                                                         &estimator);
    const std::vector<double> data = locationData();
    SampleConsensusSummary summary;
    // Stale entries that estimate has to clear even when it runs no iteration.
    summary.inliers = {1, 2, 3};

    // No iteration at all: the caller's model is not an estimate.
    parameters.maxIterations = 0;
    double model = 5.0;
    EXPECT_FALSE(ransac->estimate(data, &model, &summary));
    EXPECT_EQ(model, 5.0);
    EXPECT_EQ(summary.numIterations, 0);
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(summary.confidence, 0.0);

    // Every estimate fails: every iteration still counts.
    estimator.failAlways = true;
    parameters.maxIterations = 20;
    EXPECT_FALSE(ransac->estimate(data, &model, &summary));
    EXPECT_EQ(summary.numIterations, 20);
    EXPECT_EQ(model, 5.0);

    // Too few data for a sample: refused before any draw.
    estimator.failAlways = false;
    EXPECT_FALSE(ransac->estimate({1.0}, &model, &summary));
}

TEST(SampleConsensus, EqualCostKeepsFirstAndMleIgnoresInlierCount) {
    const std::vector<double> data{0.0, 0.0, 0.0, 1.0, 1.0};
    {
        // Two candidates of equal cost (3 inliers each): the first stays.
        LocationEstimator estimator;
        // A single call returns both candidates, so one iteration compares them; the distances to
        // the zeros are 0.01 either way, and both ones lie outside the threshold.
        estimator.script = {{0.01, -0.01}};
        SampleConsensusParameters parameters = parametersWithThreshold(0.1);
        parameters.maxIterations = 1;
        parameters.minIterations = 1;
        auto ransac = robust::createSampleConsensusEstimator(SampleConsensusType::RANSAC,
                                                             &parameters, &estimator);
        double model = 9.0;
        SampleConsensusSummary summary;
        ASSERT_TRUE(ransac->estimate(data, &model, &summary));
        EXPECT_EQ(model, 0.01);
    }
    {
        // Under MLE, 0.95 (two inliers, cost 0.05 + 0.05 + 3 * 0.3) beats 0.2
        // (three inliers, cost 3 * 0.2 + 2 * 0.3): more inliers do not win.
        LocationEstimator estimator;
        // The costs are 0.1 + 0.9 = 1.0 for 0.95 and 0.6 + 0.6 = 1.2 for 0.2, since the distances
        // 0.95 and 0.8 are capped at 0.3.
        estimator.script = {{0.95}, {0.2}};
        SampleConsensusParameters parameters = parametersWithThreshold(0.3);
        parameters.useMle = true;
        parameters.maxIterations = 2;
        parameters.minIterations = 1;
        auto ransac = robust::createSampleConsensusEstimator(SampleConsensusType::RANSAC,
                                                             &parameters, &estimator);
        double model = 9.0;
        SampleConsensusSummary summary;
        ASSERT_TRUE(ransac->estimate(data, &model, &summary));
        EXPECT_EQ(model, 0.95);
        EXPECT_EQ(summary.inliers, (std::vector<int>{3, 4}));
        EXPECT_EQ(summary.numIterations, 2);
    }
}

// LocationEstimator with its candidates in two stages: finishing drops those
// above `dropAbove` (as a pose decomposition drops an essential matrix), and
// the bound is half the error.
class StagedLocationEstimator : public LocationEstimator {
public:
    // The single-stage route: the base class appends raw candidates, and those above dropAbove are
    // removed at once. Entries before first belong to the caller and are kept whatever their
    // value; the result is false when no new candidate is left.
    bool estimateModel(const std::vector<double> &sample,
                       std::vector<double> *models) const override {
        const std::size_t first = models->size();
        if (!LocationEstimator::estimateModel(sample, models)) return false;
        std::vector<double> kept(models->begin(), models->begin() + static_cast<long>(first));
        for (std::size_t k = first; k < models->size(); ++k)
            if ((*models)[k] <= dropAbove) kept.push_back((*models)[k]);
        *models = kept;
        return models->size() > first;
    }
    bool finishesModels() const override { return staged; }
    bool estimateUnfinishedModels(const std::vector<double> &sample,
                                  std::vector<double> *models) const override {
        return LocationEstimator::estimateModel(sample, models);
    }
    // Uses the same comparison as estimateModel, or the two routes would drop different
    // candidates. The model itself stays unchanged, and finished records how many candidates the
    // loop carried this far.
    bool finishModel(const std::vector<double> &, double *model) const override {
        ++finished;
        return *model <= dropAbove;
    }
    // Half the error can never exceed the error, because the error is an absolute value. Results
    // go to output[i] with the index of the datum, not counted from begin.
    void lowerBoundRange(const std::vector<double> &data, std::size_t begin, std::size_t end,
                         const double &model, double *output) const override {
        for (std::size_t i = begin; i < end; ++i) output[i] = 0.5 * error(data[i], model);
    }
    bool nonNegativeErrors() const override { return true; }

    bool staged = true;
    double dropAbove = INFINITY;
    mutable int finished = 0;
};

// Runs each case once with candidates finished inside estimateModel and once in two stages, and
// demands identical results, since skipping a candidate by its bound must not change the choice.
TEST(SampleConsensus, StagedCandidatesChooseAsFinishedOnes) {
    const std::vector<double> data = locationData();
    struct Case {
        const char *name;
        bool useMle;
        double dropAbove;
        std::vector<std::vector<double>> script;
    };
    const std::vector<Case> cases{
        {"inlier support", false, INFINITY, {}},
        {"MLE", true, INFINITY, {}},
        {"far candidates dropped", false, 30.0, {}},
        // Whole iterations of dropped candidates before and between kept ones.
        {"first candidates dropped", true, 10.0, {{50.0, 60.0}, {40.0}, {5.001, 5.002}}},
        {"every candidate dropped", false, -1.0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool ok[2];
        double model[2];
        SampleConsensusSummary summary[2];
        int finished[2];
        for (int staged = 0; staged < 2; ++staged) {
            StagedLocationEstimator estimator;
            estimator.staged = staged == 1;
            estimator.dropAbove = c.dropAbove;
            estimator.script = c.script;
            // A new generator per run restarts the random sequence; without it the second run
            // would draw other samples and the two results could not be compared.
            SampleConsensusParameters parameters = parametersWithThreshold(0.1);
            parameters.useMle = c.useMle;
            // Equal bounds fix the number of iterations at 30, so both runs see the same
            // candidates.
            parameters.minIterations = 30;
            parameters.maxIterations = 30;
            auto ransac = robust::createSampleConsensusEstimator(SampleConsensusType::RANSAC,
                                                                 &parameters, &estimator);
            model[staged] = -100.0;
            ok[staged] = ransac->estimate(data, &model[staged], &summary[staged]);
            finished[staged] = estimator.finished;
        }
        EXPECT_EQ(ok[0], ok[1]);
        EXPECT_EQ(model[0], model[1]);
        EXPECT_EQ(summary[0].inliers, summary[1].inliers);
        EXPECT_EQ(summary[0].numIterations, summary[1].numIterations);
        EXPECT_EQ(summary[0].confidence, summary[1].confidence);
        EXPECT_EQ(finished[0], 0);
        // One candidate per iteration: the bound leaves some unfinished.
        if (c.dropAbove > 0.0) {
            // The scripted case offers 50 candidates in 30 iterations, five per round of three
            // calls, and must still finish fewer than 30.
            EXPECT_LT(finished[1], 30);
        }
    }
}

TEST(SampleConsensus, TypesAndFallbacks) {
    LocationEstimator pairs(2.0);
    SampleConsensusParameters parameters = parametersWithThreshold(0.1);
    using Base = robust::SampleConsensusEstimator<LocationEstimator>;
    // Takes a plain int so that 2, 4 and -1 can be cast in as types; these must fall back to
    // RANSAC.
    auto make = [&](int type) {
        return robust::createSampleConsensusEstimator(static_cast<SampleConsensusType>(type),
                                                      &parameters, &pairs);
    };
    auto isRansac = [](const std::unique_ptr<Base> &e) {
        return dynamic_cast<robust::Ransac<LocationEstimator> *>(e.get()) != nullptr;
    };
    EXPECT_TRUE(isRansac(make(0)));
    for (int fallback : {2, 4, -1}) EXPECT_TRUE(isRansac(make(fallback))) << fallback;
    EXPECT_NE(dynamic_cast<robust::Prosac<LocationEstimator> *>(make(1).get()), nullptr);
    EXPECT_NE(dynamic_cast<robust::ExhaustiveRansac<LocationEstimator> *>(make(3).get()), nullptr);

    // PROSAC and exhaustive pairs find the same inliers as RANSAC.
    const std::vector<double> data = locationData();
    // The near values stand first in the data, and both samplers begin at the front, so an early
    // sample already covers the whole cluster.
    for (int type : {1, 3}) {
        auto consensus = make(type);
        double model = 0.0;
        SampleConsensusSummary summary;
        ASSERT_TRUE(consensus->estimate(data, &model, &summary)) << type;
        EXPECT_EQ(summary.inliers.size(), 70u) << type;
    }

    // Exhaustive sampling draws pairs: larger samples are refused at creation.
    LocationEstimator triples(3.0);
    testing::internal::CaptureStdout();
    auto exhaustive = robust::createSampleConsensusEstimator(SampleConsensusType::EXHAUSTIVE,
                                                             &parameters, &triples);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not initialize ransac estimator for estimating two view reconstructions\n");
    // Creation reports the problem but still returns an object, whose estimate fails without
    // asking the estimator for a model.
    ASSERT_NE(exhaustive, nullptr);
    double model = 1.0;
    SampleConsensusSummary summary;
    EXPECT_FALSE(exhaustive->estimate(data, &model, &summary));
    EXPECT_EQ(triples.calls, 0);
}

} // namespace
