// The filters that add constant errors to absolute measurements: offsets and
// a heading rotation of global poses, a heading offset, and an external
// velocity offset.

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "replay/input_filters.hpp"
#include "replay/input_line.hpp"
#include "util/error.hpp"
#include "api/matrix_conversion.hpp"
#include "util/gnss_converter.hpp"
#include "util/text.hpp"

namespace odometry {

namespace {

constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;

std::vector<std::string> splitText(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    util::split(text, delimiter, pieces);
    return pieces;
}

// A value in units, or with a trailing '%' a fraction of a reference that is
// known only later. False for an empty value; bad numbers throw.
bool parseOffsetValue(const std::string &value, double &offset, double &relative) {
    if (value.empty()) return false;
    if (value.back() == '%') {
        // "5%" gives a relative part of 0.05 and an offset of 0. Both outputs are written in
        // either branch, so a caller can add offset and relative times reference without knowing
        // which form was used.
        relative = static_cast<double>(std::stof(value.substr(0, value.size() - 1))) * 0.01;
        offset = 0.0;
    } else {
        offset = std::stof(value);
        relative = 0.0;
    }
    return true;
}

Eigen::Vector3d wgsOf(const tervalo::WgsCoordinates &c) {
    return {c.latitude, c.longitude, c.altitude};
}

// Moves and turns global poses by constant amounts read from a text of groups split by ':', each a
// sensor kind and its values split by ','. For example, "gnss-pos,1,0,5%:gnss-heading,90" shifts
// positions and turns them by 90 degrees. Constructing the filter parses the text; the reference
// position and the relative offsets are settled later, by the first pose that needs them.
class FilterPoseOffset : public InputFilter {
public:
    FilterPoseOffset(std::shared_ptr<InputFilter> source, const std::string &text)
        : source(std::move(source)) {
        for (const std::string &group : splitText(text, ':')) {
            std::vector<std::string> values = splitText(group, ',');
            if (values.empty()) {
                util::throwError("Failed parsing -poseOffset: a group has no sensor kind in `%s`.",
                                 text.c_str());
            }
            // A copy, not a reference, because the erase below shifts the elements. The parse
            // methods then see just the values and can check their number.
            const std::string kind = values.front();
            values.erase(values.begin());
            if (kind == "gnss-pos") {
                parsePosition(kind, values);
            } else if (kind == "gnss-ori") {
                parseOrientation(kind, values);
            } else if (kind == "gnss-heading") {
                parseHeading(kind, values);
            } else {
                util::warn("Failed to parse -poseOffset sensor kind `%s`.\n", kind.c_str());
            }
        }
    }

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (line.pose) applyToPose(*line.pose);
        // The velocity turns with the heading so that it stays in line with the rotated positions.
        // The position and orientation offsets do not affect it.
        if (line.externalVelocity && headingEnabled) {
            InputLine::ExternalVelocity &velocity = *line.externalVelocity;
            const Eigen::Vector3d v =
                heading * Eigen::Vector3d(velocity.velocity.x, velocity.velocity.y,
                                          velocity.velocity.z);
            velocity.velocity = {v.x(), v.y(), v.z()};
            // A covariance C turns as R C R^T. With a heading of 90 degrees, the x and y variances
            // change places.
            velocity.covariance =
                api::toRowMajor(Eigen::Matrix3d(heading * api::fromRowMajor(velocity.covariance) * heading.transpose()));
        }
        return true;
    }

private:
    // Parses into locals and stores them once all three values are good, so a half-read group
    // never reaches the members. An empty value or a wrong count turns the position offset off
    // with a warning, while text that is not a number throws out of the constructor.
    void parsePosition(const std::string &kind, const std::vector<std::string> &values) {
        positionEnabled = true;
        Eigen::Vector3d offset = Eigen::Vector3d::Zero();
        Eigen::Vector3d relative = Eigen::Vector3d::Zero();
        bool ok = values.size() == 3;
        for (std::size_t i = 0; ok && i < 3; ++i) {
            ok = parseOffsetValue(values[i], offset[static_cast<int>(i)],
                                  relative[static_cast<int>(i)]);
        }
        if (!ok) {
            util::warn("Failed parsing position for sensor kind `%s` in -poseOffset (skipping).\n",
                       kind.c_str());
            positionEnabled = false;
            return;
        }
        positionOffset = offset;
        relativeFactors = relative;
        // Tells `applyToPose` to add the relative parts once, when the first altitude is known.
        pending = true;
    }

    void parseOrientation(const std::string &kind, const std::vector<std::string> &values) {
        orientationEnabled = true;
        if (values.size() != 4) {
            util::warn(
                "Failed parsing orientation for sensor kind `%s` in -poseOffset (skipping).\n",
                kind.c_str());
            orientationEnabled = false;
            return;
        }
        // Given as w, x, y, z; used as given, without normalisation.
        orientationOffset = Eigen::Quaterniond(std::stof(values[0]), std::stof(values[1]),
                                               std::stof(values[2]), std::stof(values[3]));
    }

    void parseHeading(const std::string &kind, const std::vector<std::string> &values) {
        if (values.size() != 1) {
            util::warn("Failed parsing heading for sensor kind `%s` in -poseOffset (skipping).\n",
                       kind.c_str());
            return;
        }
        const double a = static_cast<double>(std::stof(values[0])) * DEGREES_TO_RADIANS;
        // A rotation about the vertical axis, counterclockwise seen from above for positive
        // degrees: at 90, a point 10 m east of the reference goes to 10 m north of it. Height is
        // unchanged.
        heading << std::cos(a), -std::sin(a), 0.0, std::sin(a), std::cos(a), 0.0, 0.0, 0.0, 1.0;
        headingEnabled = true;
    }

    // The order matters: the heading turns the pose first, and the position offset is added
    // afterwards along the unrotated east, north and up axes. With a heading of 90 degrees and an
    // offset of 1 m east, a pose 10 m east of the reference ends 10 m north and 1 m east of it.
    void applyToPose(tervalo::InputGlobalPose &pose) {
        // Offsets and rotations are about the first pose's position.
        if (!converterReady) {
            converter = util::GnssConverter(wgsOf(pose.coordinates));
            converterReady = true;
        }
        tervalo::Quaternion &q = pose.enuOrientation;
        // An all-zero quaternion is taken as no orientation. It is left alone, since a rotation
        // has no meaning for it.
        const bool orientationGiven = q.x != 0.0 || q.y != 0.0 || q.z != 0.0 || q.w != 0.0;
        if (headingEnabled && orientationGiven) {
            setOrientation(q, Eigen::Quaterniond(heading) * Eigen::Quaterniond(q.w, q.x, q.y, q.z));
        }
        if (headingEnabled) {
            setPosition(pose, heading * converter.wgsToEnu(wgsOf(pose.coordinates)));
            // The uncertainty turns with the position. The constant offset added below needs no
            // such step, because a shift does not change a covariance.
            pose.enuPositionCovariance =
                api::toRowMajor(Eigen::Matrix3d(heading * api::fromRowMajor(pose.enuPositionCovariance) * heading.transpose()));
        }
        if (positionEnabled) {
            if (pending) {
                // The fractions on all three axes refer to the altitude of the first pose handled:
                // 2% at an altitude of 150 m adds 3 m. The sum is then kept, so later altitudes do
                // not change the offset.
                positionOffset += pose.coordinates.altitude * relativeFactors;
                pending = false;
            }
            setPosition(pose, converter.wgsToEnu(wgsOf(pose.coordinates)) + positionOffset);
        }
        if (orientationEnabled && orientationGiven) {
            // Multiplied on the left, so this rotation acts after the pose's own orientation and
            // after any heading turn.
            setOrientation(q, orientationOffset * Eigen::Quaterniond(q.w, q.x, q.y, q.z));
        }
    }

    // Uses the same converter that produced the local coordinates, so both directions share one
    // reference point. `applyToPose` must have set it up before this is called.
    void setPosition(tervalo::InputGlobalPose &pose, const Eigen::Vector3d &enu) const {
        const Eigen::Vector3d wgs = converter.enuToWgs(enu);
        pose.coordinates = {wgs.x(), wgs.y(), wgs.z()};
    }

    // The fields are filled as x, y, z, w, whereas the Eigen constructor takes w first. Mixing up
    // the two orders would still compile.
    static void setOrientation(tervalo::Quaternion &q, const Eigen::Quaterniond &value) {
        q = {value.x(), value.y(), value.z(), value.w()};
    }

    std::shared_ptr<InputFilter> source;
    bool positionEnabled = false;
    Eigen::Vector3d positionOffset = Eigen::Vector3d::Zero();
    // True until the relative parts have been folded into `positionOffset`.
    bool pending = true;
    Eigen::Vector3d relativeFactors = Eigen::Vector3d::Zero();
    bool orientationEnabled = false;
    Eigen::Quaterniond orientationOffset = Eigen::Quaterniond::Identity();
    bool headingEnabled = false;
    Eigen::Matrix3d heading = Eigen::Matrix3d::Identity();
    bool converterReady = false;
    // Holds no usable reference until `converterReady` is set by the first pose.
    util::GnssConverter converter;
};

// Adds a fixed number of degrees to lines that carry a heading and passes the others on as they
// are. The sum is not wrapped: 350 with an offset of 20 goes on as 370.
class FilterHeadingOffset : public InputFilter {
public:
    FilterHeadingOffset(std::shared_ptr<InputFilter> source, float degrees)
        : source(std::move(source)), degrees(degrees) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (line.heading) *line.heading += degrees;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    const float degrees;
};

// Adds a constant to each axis of the external velocity. A percentage is turned into a constant by
// the first velocity seen, and a text with a missing value turns the filter into a plain
// pass-through.
class FilterVelocityOffset : public InputFilter {
public:
    FilterVelocityOffset(std::shared_ptr<InputFilter> source, const std::string &text)
        : source(std::move(source)) {
        std::vector<std::string> tokens = splitText(text, ',');
        // One value stands for all three axes.
        if (tokens.size() == 1) tokens.assign(3, tokens.front());
        bool ok = tokens.size() == 3;
        for (std::size_t i = 0; ok && i < 3; ++i) {
            ok = parseOffsetValue(tokens[i], offset[i], relative[i]);
        }
        if (!ok) {
            util::warn("Failed parsing -velocityOffset (skipping).\n");
            enabled = false;
        }
    }

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        // Checked before `pending`, so lines without a velocity do not use up the one chance to
        // settle the relative offsets.
        if (!enabled || !line.externalVelocity) return true;
        tervalo::Vector3d &v = line.externalVelocity->velocity;
        if (pending) {
            // Relative offsets are fractions of the first velocity.
            offset[0] += relative[0] * v.x;
            offset[1] += relative[1] * v.y;
            offset[2] += relative[2] * v.z;
            pending = false;
        }
        v.x += offset[0];
        v.y += offset[1];
        v.z += offset[2];
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    std::array<double, 3> offset{};
    bool pending = true;
    std::array<double, 3> relative{};
    bool enabled = true;
};

} // namespace

// A group of unknown kind or with the wrong number of values gives a warning and the rest still
// applies; a value that is not a number throws from here.
std::unique_ptr<InputFilter> createFilterPoseOffset(std::shared_ptr<InputFilter> source,
                                                    const std::string &text) {
    return std::make_unique<FilterPoseOffset>(std::move(source), text);
}

std::unique_ptr<InputFilter> createFilterHeadingOffset(std::shared_ptr<InputFilter> source,
                                                       float degrees) {
    return std::make_unique<FilterHeadingOffset>(std::move(source), degrees);
}

std::unique_ptr<InputFilter> createFilterVelocityOffset(std::shared_ptr<InputFilter> source,
                                                        const std::string &text) {
    return std::make_unique<FilterVelocityOffset>(std::move(source), text);
}

} // namespace odometry
