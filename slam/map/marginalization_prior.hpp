#ifndef TERVALO_SLAM_MAP_MARGINALIZATION_PRIOR_HPP
#define TERVALO_SLAM_MAP_MARGINALIZATION_PRIOR_HPP

// slam::MarginalizationPrior: the dense prior that marginalisation leaves on
// the kept variables; the map keeps the latest one for the next problem. It
// is the record of the own solver's dense-prior residual, so the problem
// construction adds the map's copy as it is.

#include "least_squares/factors/marginalization_prior.hpp"

namespace slam {

using MarginalizationPrior = DensePrior;

} // namespace slam

#endif
