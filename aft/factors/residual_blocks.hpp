#ifndef TERVALO_AFT_FACTORS_RESIDUAL_BLOCKS_HPP
#define TERVALO_AFT_FACTORS_RESIDUAL_BLOCKS_HPP

// Every residual record of the factor kinds, for code that handles all of
// them (the problem implementations and the problem construction).

#include "aft/factors/fixed_size_priors.hpp"
#include "aft/factors/imu_factor.hpp"
#include "aft/factors/marginalization_prior.hpp"
#include "aft/factors/pose_graph_factors.hpp"
#include "aft/factors/pose_priors.hpp"
#include "aft/factors/recovered_imu_factor.hpp"
#include "aft/factors/reprojection_factors.hpp"
#include "aft/factors/vio_factor.hpp"

#endif
