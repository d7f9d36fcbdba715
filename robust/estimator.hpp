#ifndef TERVALO_ROBUST_ESTIMATOR_HPP
#define TERVALO_ROBUST_ESTIMATOR_HPP

// The problem-specific side of sample consensus: the size of a minimal
// sample, candidate models from a sample, and the residual of one datum under
// a model. Implementations are owned by their caller; the consensus loop only
// reads through them, on the caller's thread.

#include <cstddef>
#include <vector>

namespace robust {

template <typename DatumT, typename ModelT> class Estimator {
public:
    using Datum = DatumT;
    using Model = ModelT;

    virtual ~Estimator() = default;

    // Number of data in a minimal sample.
    virtual double sampleSize() const = 0;
    // Appends zero or more candidates; true when at least one was produced.
    virtual bool estimateModel(const std::vector<Datum> &data,
                               std::vector<Model> *models) const = 0;
    virtual bool estimateModelNonMinimal(const std::vector<Datum> &data,
                                         std::vector<Model> *models) const {
        return estimateModel(data, models);
    }
    virtual bool refineModel(const std::vector<Datum> &data, Model *model) const { return true; }
    virtual double error(const Datum &datum, const Model &model) const = 0;
    virtual void residuals(const std::vector<Datum> &data, const Model &model,
                           std::vector<double> *output) const {
        output->resize(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) (*output)[i] = error(data[i], model);
    }
    virtual bool isValidModel(const Model &model) const { return true; }

    // The residuals of data[begin, end) into output[begin, end), the same
    // values as `residuals`; the consensus loop scores candidates in such
    // ranges so that it can drop a hopeless one early.
    virtual void residualRange(const std::vector<Datum> &data, std::size_t begin,
                               std::size_t end, const Model &model, double *output) const {
        for (std::size_t i = begin; i < end; ++i) output[i] = error(data[i], model);
    }
    // True when no error is negative (NaN allowed): partial sums of a cost
    // then never decrease.
    virtual bool nonNegativeErrors() const { return false; }

    // Candidates in two stages, for estimators whose models cost much to
    // finish: `estimateUnfinishedModels` gives candidates that `finishModel`
    // completes or drops (the kept ones are estimateModel's candidates, in
    // order), and `lowerBoundRange` gives residuals that cost no more, datum
    // by datum, than residualRange's for any finished form of the candidate
    // (the quality measures' costs grow with the residual; NaN costs as much
    // as a residual past the threshold). The consensus loop then drops,
    // unfinished, a candidate whose bounds already cost no less than the best
    // model: rounding keeps the order of sums, so the finished candidate
    // could not have won either.
    virtual bool finishesModels() const { return false; }
    virtual bool estimateUnfinishedModels(const std::vector<Datum> &data,
                                          std::vector<Model> *models) const {
        return estimateModel(data, models);
    }
    virtual bool finishModel(const std::vector<Datum> &sample, Model *model) const { return true; }
    virtual void lowerBoundRange(const std::vector<Datum> &data, std::size_t begin, std::size_t end,
                                 const Model &model, double *output) const {
        residualRange(data, begin, end, model, output);
    }
};

} // namespace robust

#endif
