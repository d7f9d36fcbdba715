/*
 * Keeps the residual blocks of a least-squares problem in one typed list per kind and replays them
 * by entry number. Adding a block appends its record to the list of its kind and a (kind, index)
 * pair to a shared entry table, so entry numbers follow the order of adding across kinds.
 * Evaluation and the moved-entry test look the pair up and switch on the kind to get back to the
 * typed record. The single dense prior lives outside the lists, guarded by a presence flag.
 * Clearing drops the entries but keeps the lists' storage for the next fill.
 */
#include "least_squares/solver/residual_block_store.hpp"

#include <array>
#include <tuple>
#include <type_traits>

#include "least_squares/factors/residual_blocks.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

template <class Kind>
constexpr std::size_t blockCount = Kind::BLOCK_SIZES.size();

// The record is a copy, but the references are borrowed pointers that are read again on later
// calls, so the parameter entries must stay at their addresses until the store is cleared.
template <class Kind>
struct StoredBlock {
    Kind record;
    std::array<const ParameterBlockEntry *, blockCount<Kind>> references;
};

template <class Kind>
using StoredList = std::vector<StoredBlock<Kind>>;

// Keeps the capacity; the tuple's closing placeholder has nothing to clear.
template <class List>
void clearList(List &list) {
    // The discarded branch is not compiled for int, which has no clear().
    if constexpr (!std::is_same_v<List, int>) list.clear();
}

} // namespace

template <class T>
struct ResidualBlockStore<T>::Lists {
#define TERVALO_STORED_LIST(Kind) StoredList<Kind>,
    // The macro leaves a comma after each list type, so the int closes the argument list.
    std::tuple<TERVALO_STORED_KINDS(TERVALO_STORED_LIST) int> lists;
#undef TERVALO_STORED_LIST

    template <class Kind>
    StoredList<Kind> &of() {
        // Lookup by type compiles only while each kind occurs once in the tuple.
        return std::get<StoredList<Kind>>(lists);
    }
    template <class Kind>
    const StoredList<Kind> &of() const {
        return std::get<StoredList<Kind>>(lists);
    }
};

template <class T>
ResidualBlockStore<T>::ResidualBlockStore(const slam::NoiseParameters &noise)
    : noise_(noise), lists_(std::make_unique<Lists>()), densePrior_(std::make_unique<slam::DensePrior>()) {}

// Defined here because destroying the owned Lists needs its complete type.
template <class T>
ResidualBlockStore<T>::~ResidualBlockStore() = default;

template <class T>
template <class Kind>
void ResidualBlockStore<T>::add(const Kind &record, const EntryReference *references) {
    StoredList<Kind> &list = lists_->template of<Kind>();
    StoredBlock<Kind> stored{record, {}};
    // The references are checked before either list changes.
    for (std::size_t k = 0; k < blockCount<Kind>; ++k) {
        TERVALO_CHECK(references[k] != nullptr);
        stored.references[k] = references[k];
    }
    // The size before the push is the index the record is about to get: with two records of this
    // kind stored, the third is entered as index 2.
    entries_.emplace_back(Kind::KIND, list.size());
    try {
        list.push_back(std::move(stored));
    } catch (...) {
        // A failed allocation leaves both lists as they were.
        entries_.pop_back();
        throw;
    }
}

template <class T>
template <class Kind>
std::uint64_t ResidualBlockStore<T>::count() const {
    return lists_->template of<Kind>().size();
}

template <class T>
void ResidualBlockStore<T>::addKind17(const Kind17 &prior, const std::vector<EntryReference> &references) {
    // One dense prior per problem.
    TERVALO_CHECK(!densePriorPresent_);
    for (EntryReference reference : references) TERVALO_CHECK(reference != nullptr);
    // The index 0 is a filler; evaluation branches on the kind before using it.
    entries_.emplace_back(Kind17::KIND, 0);
    try {
        *densePrior_ = prior;
        densePriorReferences_ = references;
        densePriorNormalMatrix_ = residualFormNormalMatrix(prior);
    } catch (...) {
        // The prior's members may be partly overwritten by now, but the flag is still false, so
        // evaluate refuses to read them.
        entries_.pop_back();
        throw;
    }
    densePriorPresent_ = true;
}

namespace {

template <class Kind, class T, class List>
T evaluateStored(const List &list, std::uint64_t index, int firstRow, const Eigen::VectorXd &x,
                 const slam::NoiseParameters &noise, typename OptimizationProblem<T>::ResidualBlockCallback *callback,
                 BlockCost cost, T *halfSquaredNorm) {
    const StoredBlock<Kind> &stored = list.at(index);
    return evaluateBlock<Kind, T>(stored.record, firstRow, x, stored.references.data(),
                                  static_cast<int>(blockCount<Kind>), noise, callback, cost, halfSquaredNorm);
}

} // namespace

template <class T>
T ResidualBlockStore<T>::evaluate(std::uint64_t entry, int firstRow, const Eigen::VectorXd &x, Callback *callback,
                                  BlockCost cost, T *halfSquaredNorm) const {
    const auto [kind, index] = entries_.at(entry);
    if (kind == Kind17::KIND) {
        TERVALO_CHECK(densePriorPresent_);
        // An empty matrix means there is no precomputed normal matrix, and the evaluator gets null
        // instead.
        const bool cached = densePriorNormalMatrix_.size() != 0;
        const T value = evaluateMarginalizationPrior<T>(*densePrior_, firstRow, x, densePriorReferences_.data(),
                                                        static_cast<int>(densePriorReferences_.size()), callback,
                                                        cached ? &densePriorNormalMatrix_ : nullptr);
        // For the prior both results are the same number, and the cost argument plays no part.
        if (halfSquaredNorm) *halfSquaredNorm = value;
        return value;
    }
    switch (kind) {
#define TERVALO_STORED_CASE(Kind)                                                                            \
    case Kind::KIND:                                                                                         \
        return evaluateStored<Kind, T>(lists_->template of<Kind>(), index, firstRow, x, noise_, callback, cost, \
                                       halfSquaredNorm);
        TERVALO_STORED_KINDS(TERVALO_STORED_CASE)
#undef TERVALO_STORED_CASE
    default: util::throwInternalError(__LINE__);
    }
}

namespace {

template <class Kind, class List>
bool readsMovedEntry(const List &list, std::uint64_t index) {
    for (const ParameterBlockEntry *reference : list.at(index).references) {
        // A constant parameter does not count, even if its moved flag is set.
        if (!reference->isConstant() && reference->moved) return true;
    }
    return false;
}

} // namespace

template <class T>
bool ResidualBlockStore<T>::touchesMovedEntry(std::uint64_t entry) const {
    const auto [kind, index] = entries_.at(entry);
    // The dense prior reports true whatever its own references say.
    if (kind == Kind17::KIND) return true;
    switch (kind) {
#define TERVALO_MOVED_CASE(Kind)                                                                             \
    case Kind::KIND: return readsMovedEntry<Kind>(lists_->template of<Kind>(), index);
        TERVALO_STORED_KINDS(TERVALO_MOVED_CASE)
#undef TERVALO_MOVED_CASE
    default: util::throwInternalError(__LINE__);
    }
}

template <class T>
void ResidualBlockStore<T>::clear() {
    // The prior's data stays in place; resetting the flag below is enough to retire it and to let
    // a new one be added.
    std::apply([](auto &...list) { (clearList(list), ...); }, lists_->lists);
    entries_.clear();
    densePriorPresent_ = false;
}

// Instantiating the class does not instantiate its member templates, so add and count are listed
// for each kind and both scalar types.
#define TERVALO_INSTANTIATE_STORE_KIND(Kind)                                                                 \
    template void ResidualBlockStore<float>::add<Kind>(const Kind &, const EntryReference *);               \
    template void ResidualBlockStore<double>::add<Kind>(const Kind &, const EntryReference *);              \
    template std::uint64_t ResidualBlockStore<float>::count<Kind>() const;                                  \
    template std::uint64_t ResidualBlockStore<double>::count<Kind>() const;
TERVALO_STORED_KINDS(TERVALO_INSTANTIATE_STORE_KIND)
#undef TERVALO_INSTANTIATE_STORE_KIND

template class ResidualBlockStore<float>;
template class ResidualBlockStore<double>;

} // namespace aft
