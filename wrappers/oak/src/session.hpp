#ifndef TERVALO_WRAPPERS_OAK_SESSION_HPP
#define TERVALO_WRAPPERS_OAK_SESSION_HPP

// tervalo::daiPlugin::Session: one live VIO run on a DepthAI device, made by
// Pipeline::startSession. A worker thread moves the device's IMU messages
// and synchronised frame groups into the VIO; the caller polls outputs and
// adds triggers, absolute poses and GNSS fixes. The caller owns the session
// (std::unique_ptr) and calls it from any Python thread with the Python
// lock held; waitForOutput, close and the destructor release the lock while
// they block. A failure of the worker stops it and is raised by the next
// call; calls after close (except close and work) raise
// "Tervalo session is closed". Destruction closes a running session.

#include <array>
#include <memory>

#include "tervalo/camera_pose.hpp"
#include "tervalo/types.hpp"
#include "tervalo/vio_output.hpp"

namespace tervalo::daiPlugin {

struct Session {
    virtual bool hasOutput() = 0;
    // The oldest unread output, or empty; never waits.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    // Waits for an output; fails when the session is closed meanwhile.
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    // Deprecated: always fails.
    virtual bool work() = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                                 double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates &coordinates,
                         const Matrix3d &positionCovariance) = 0;
    // The colour camera's pose at the output (the first camera's pose carried
    // through the colour-to-primary transform), with the first camera's velocity.
    virtual CameraPose getRgbCameraPose(const VioOutput &output) = 0;
    virtual ~Session();
    // Stops the worker and ends the VIO; a second call does nothing.
    virtual void close() = 0;
};

} // namespace tervalo::daiPlugin

#endif
