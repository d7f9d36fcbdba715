#ifndef TERVALO_LEAST_SQUARES_FACTORS_RESIDUAL_BLOCKS_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_RESIDUAL_BLOCKS_HPP

// Every residual record of the factor kinds, for code that handles all of
// them (the problem implementations and the problem construction).

#include "least_squares/factors/fixed_size_priors.hpp"
#include "least_squares/factors/imu_factor.hpp"
#include "least_squares/factors/marginalization_prior.hpp"
#include "least_squares/factors/pose_graph_factors.hpp"
#include "least_squares/factors/pose_priors.hpp"
#include "least_squares/factors/recovered_imu_factor.hpp"
#include "least_squares/factors/reprojection_factors.hpp"
#include "least_squares/factors/vio_factor.hpp"

#endif
