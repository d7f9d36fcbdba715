// The own least-squares solver beside Ceres Solver on the synthetic bundle
// adjustment that the problem interface's tests share (10 key frames, 200
// map points, about 2000 reprojections with 2 % outliers, Huber loss):
// filling the problem and solving it from the perturbed start with 1, 5, 10
// and 20 iterations, own solver in double and single precision, Ceres
// (Levenberg-Marquardt, dense Schur, one thread) with the same evaluator.
// Counters: the final cost evaluated in double precision and its relative
// gap to the minimum of a 100-iteration Ceres run.

#include <benchmark/benchmark.h>

#include <type_traits>

#include "least_squares/solver/problem_adapter.hpp"
#include "config/parameters.hpp"
#include "tests/support/ceres_bundle_adjustment.hpp"
#include "tests/support/synthetic_bundle_adjustment.hpp"

namespace {

double costAt(test::SyntheticBundleAdjustment &scene) {
    auto problem = aft::createProblemAdapter(odometry::Parameters(), 0);
    scene.fill(*problem);
    return problem->evaluate(nullptr, nullptr, nullptr, nullptr);
}

double huberThreshold() { return odometry::Parameters().slam.slamHuberThreshold; }

double referenceMinimum() {
    static const double minimum = [] {
        test::SyntheticBundleAdjustment scene;
        return test::solveWithCeres(scene, 100, huberThreshold()).finalCost;
    }();
    return minimum;
}

void report(benchmark::State &state, test::SyntheticBundleAdjustment &scene) {
    const double minimum = referenceMinimum();
    const double cost = costAt(scene);
    state.counters["observations"] = double(scene.observations().size());
    state.counters["cost"] = cost;
    state.counters["gap"] = (cost - minimum) / minimum;
}

template <class T>
void BM_OwnSolverSyntheticBundleAdjustment(benchmark::State &state) {
    test::SyntheticBundleAdjustment scene;
    odometry::Parameters parameters;
    parameters.slam.aftSolverSinglePrecision = std::is_same_v<T, float>;
    auto problem = aft::createProblemAdapter(parameters, 0);
    const int iterations = static_cast<int>(state.range(0));
    for (auto _ : state) {
        scene.reset();
        scene.fill(*problem);
        benchmark::DoNotOptimize(problem->solve(iterations, -1));
        problem->synchronizeState();
    }
    report(state, scene);
}

void BM_CeresSyntheticBundleAdjustment(benchmark::State &state) {
    test::SyntheticBundleAdjustment scene;
    const int iterations = static_cast<int>(state.range(0));
    for (auto _ : state) {
        scene.reset();
        benchmark::DoNotOptimize(test::solveWithCeres(scene, iterations, huberThreshold()));
    }
    report(state, scene);
}

BENCHMARK_TEMPLATE(BM_OwnSolverSyntheticBundleAdjustment, double)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OwnSolverSyntheticBundleAdjustment, float)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CeresSyntheticBundleAdjustment)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

} // namespace
