/*
 * Gives the output base class an empty JSON text and its destructor.
 */
#include "tervalo/vio_output.hpp"

namespace tervalo {

std::string VioOutput::asJson() const { return ""; }

VioOutput::~VioOutput() = default;

} // namespace tervalo
