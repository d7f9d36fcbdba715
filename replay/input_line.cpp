#include "replay/input_line.hpp"

namespace odometry {

void InputLine::clear() { *this = InputLine(); }

} // namespace odometry
