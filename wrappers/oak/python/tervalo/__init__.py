"""Visual-inertial odometry and SLAM: the Python face of the native module."""

# The native module registers its classes under this package's name and
# enters its submodules as tervalo.mapping, tervalo.depthai and
# tervalo.calibration in the interpreter's module table.
from tervalo_native import *  # noqa: F401,F403
from tervalo_native import calibration, depthai, mapping  # noqa: F401
