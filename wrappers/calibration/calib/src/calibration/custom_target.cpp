// The targets whose detections come with their definition: "custom" (free
// 3-D points) and "ext_checker" (checkerboard geometry, detected elsewhere).
// Their image lists are checked while read, so detection never meets a
// corner id outside the target.

#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "util/error.hpp"
#include "wrappers/calibration/calib/src/calibration/target_definition.hpp"

namespace calib::target {
namespace {

// Holds one listed corner. Its id is the position of a corner in the target's layout and was
// range-checked by readImages before being stored.
struct TargetImagePoint {
    Eigen::Vector2d pixel;
    int id;
};

struct TargetImage {
    int id;
    int cameraId;
    // In seconds, as indexImages multiplies it by 1e9 to get the nanosecond key that frame times
    // are compared with.
    double time;
    std::vector<TargetImagePoint> points2d;
};

// (time in ns, camera) -> position in the image list, by time, then camera.
using ImageIndex = std::map<std::pair<std::int64_t, int>, std::size_t>;

// Stops a maker from reading a definition meant for another kind. An absent kind already fails in
// member; a value that is not a string, or is another string, is quoted in the message as JSON.
void requireKind(const Json &definition, const char *kind) {
    const Json &value = member(definition, "kind");
    if (!value.is_string() || value.get<std::string>() != kind) {
        util::throwReportedError("The calibration pattern definition was read as `%s` but its kind is %s.",
                                 kind, value.dump().c_str());
    }
}

// Reads the whole list up front and gives up on the first bad entry, so no partly read target is
// ever built. The caller must have completed the corner layout before this runs, since cornerCount
// is the bound for every point id.
std::vector<TargetImage> readImages(const Json &definition, std::size_t cornerCount) {
    const Json &list = member(definition, "images");
    if (!list.is_array()) util::throwReportedError("Calibration pattern `images` must be a list.");
    std::vector<TargetImage> images;
    for (const Json &object : list) {
        TargetImage image;
        image.id = intMember(object, "id");
        image.time = numberMember(object, "time");
        image.cameraId = intMember(object, "cameraId");
        const Json &points = member(object, "points2d");
        if (!points.is_array()) util::throwReportedError("Calibration pattern `points2d` must be a list.");
        for (const Json &point : points) {
            const Json &pixel = member(point, "pixel");
            // The size test has to come before the element reads, because indexing a const JSON
            // array past its end is undefined. Elements after the second are accepted and ignored.
            if (!pixel.is_array() || pixel.size() < 2 || !pixel[0].is_number() || !pixel[1].is_number()) {
                util::throwReportedError("Calibration pattern `pixel` must hold x and y.");
            }
            const int id = intMember(point, "id");
            // With 4 corners, ids 0 to 3 pass while 4 and -1 are refused; a target without corners
            // refuses every id. Later code can therefore use a stored id as an index into the
            // corner list.
            if (id < 0 || static_cast<std::size_t>(id) >= cornerCount) {
                util::throwReportedError("Calibration pattern point id %d is outside the %zu corners.",
                                         id, cornerCount);
            }
            image.points2d.push_back({Eigen::Vector2d(pixel[0].get<double>(), pixel[1].get<double>()), id});
        }
        images.push_back(std::move(image));
    }
    return images;
}

// Maps each key to a position rather than to a copy of the image, so the result is valid only for
// a list that keeps its order.
ImageIndex indexImages(const std::vector<TargetImage> &images) {
    ImageIndex index;
    for (std::size_t n = 0; n < images.size(); ++n) {
        // The cast drops any fraction of a nanosecond: 0.25 s becomes the key 250000000. Lookup in
        // detect is by exact equality with this number.
        const std::pair<std::int64_t, int> key(static_cast<std::int64_t>(images[n].time * 1e9),
                                               images[n].cameraId);
        // A repeated key is only reported, and loading goes on. The earlier image stays in the
        // list and still counts in imageCount, but detect can no longer reach it.
        if (index.count(key) != 0) {
            std::cerr << "Duplicate timestamp " << key.first << " (cam " << key.second
                      << ") in custom calibration target!" << std::endl;
        }
        // A later duplicate replaces the earlier one.
        index[key] = n;
    }
    return index;
}

// Plays back the listed corners instead of searching the picture. Both makers below build this one
// class; they differ in the corner layout and in whether corner lines exist.
class ListedTarget : public AbstractCalibrationPattern {
public:
    // The index is built from the member images_, because the parameter has already been moved
    // from at that point. This works only while images_ is declared before index_, as members are
    // initialised in declaration order.
    ListedTarget(std::vector<TargetImage> images, std::vector<std::vector<int>> lines, bool hasLines)
        : images_(std::move(images)), index_(indexImages(images_)), lines_(std::move(lines)),
          hasLines_(hasLines) {}

    std::size_t imageCount() const { return images_.size(); }

    // Looks the frame up by its time and camera and ignores the pixels altogether. A frame that is
    // not listed is no error: both outputs are simply left empty.
    void detect(const std::shared_ptr<GreyImage16> &, CornerDetection &detected,
                CornerDetection &rejected, std::int64_t frameTime, int cameraIndex) override {
        // Clearing comes before the lookup so that a reused output does not keep the corners of an
        // earlier frame. Nothing is ever added to the rejected set.
        detected.clear();
        rejected.clear();
        const auto found = index_.find({frameTime, cameraIndex});
        if (found == index_.end()) return;
        for (const TargetImagePoint &point : images_[found->second].points2d) {
            detected.add(point.pixel, point.id, DETECTED_CORNER_RADIUS);
        }
    }

    // A target without lines throws instead of returning an empty list, which a caller looping
    // over the lines would pass over without noticing.
    std::vector<std::vector<int>> cornerLines() const override {
        if (!hasLines_) util::throwReportedError("Custom calibration pattern requires base calibration");
        return lines_;
    }

private:
    std::vector<TargetImage> images_;
    // Holds positions in images_, so that list must not be reordered or shortened after
    // construction.
    ImageIndex index_;
    std::vector<std::vector<int>> lines_;
    bool hasLines_;
};

} // namespace

// The position of an entry in features3d becomes its corner id, so reordering the features changes
// what the ids in the image list refer to.
std::unique_ptr<AbstractCalibrationPattern> makeCustomTarget(const Json &definition,
                                                             CornerPoints &corners) {
    requireKind(definition, "custom");
    const Json &features = member(definition, "features3d");
    if (!features.is_array()) util::throwReportedError("Calibration pattern `features3d` must be a list.");
    corners.clear();
    for (const Json &feature : features) {
        if (!feature.is_array() || feature.size() < 3 || !feature[0].is_number() ||
            !feature[1].is_number() || !feature[2].is_number()) {
            util::throwReportedError("Calibration pattern `features3d` entries must hold x, y and z.");
        }
        // The fourth coordinate is 1 so that a 4x4 pose matrix also applies its translation to the
        // corner.
        corners.emplace_back(feature[0].get<double>(), feature[1].get<double>(),
                             feature[2].get<double>(), 1.0);
    }
    // The corner list is complete here, and its size bounds the ids in the images.
    return std::make_unique<ListedTarget>(readImages(definition, corners.size()),
                                          std::vector<std::vector<int>>(), false);
}

std::unique_ptr<AbstractCalibrationPattern> makeExternalCheckerboard(const Json &definition,
                                                                     CornerPoints &corners) {
    requireKind(definition, "ext_checker");
    const int columns = positiveIntMember(definition, "targetCols");
    const int rows = positiveIntMember(definition, "targetRows");
    // Must run before readImages, which takes its id limit from the filled list: 3 columns and 2
    // rows give 6 corners and allow ids 0 to 5.
    checkerboardLayout(columns, rows, positiveNumberMember(definition, "rowSpacingMeters"),
                       positiveNumberMember(definition, "colSpacingMeters"), corners);
    // The pointer keeps the concrete type until the return because imageCount is declared by
    // ListedTarget itself.
    auto target = std::make_unique<ListedTarget>(readImages(definition, corners.size()),
                                                 checkerboardLines(columns, rows), true);
    std::cout << "Found " << target->imageCount() << " frames" << std::endl;
    return target;
}

} // namespace calib::target
