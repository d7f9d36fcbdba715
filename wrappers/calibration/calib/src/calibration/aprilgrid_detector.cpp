#include "wrappers/calibration/calib/src/calibration/aprilgrid_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace calib {
namespace {

// The AprilGrid's tags carry a black border two bits wide; the published
// tag36h11 record describes a one-bit border.
constexpr int BLACK_BORDER_BITS = 2;
// Errors the decoder may correct in a code (the library's recommended value).
constexpr int CORRECTED_BITS = 2;

// The tag36h11 codes with bit positions moved inwards by the wider border,
// and the library's decode table for them, made once (about 35 MB) and only
// read afterwards. The library keeps the table in the family record and
// builds it for every detector the record is added to, so the record is
// added once, to a detector that only holds the table; the workers' detectors
// list the same record without rebuilding it.
struct GridFamilyTable {
    GridFamilyTable() : published(tag36h11_create()) {
        const int shift = BLACK_BORDER_BITS - 1;
        for (std::uint32_t i = 0; i < published->nbits; ++i) {
            bitX.push_back(published->bit_x[i] + shift);
            bitY.push_back(published->bit_y[i] + shift);
        }
        record = *published;
        record.width_at_border = published->width_at_border + 2 * shift;
        record.total_width = published->total_width + 2 * shift;
        record.bit_x = bitX.data();
        record.bit_y = bitY.data();
        record.impl = nullptr;
        tableHolder = apriltag_detector_create();
        apriltag_detector_add_family_bits(tableHolder, &record, CORRECTED_BITS);
    }
    ~GridFamilyTable() {
        apriltag_detector_destroy(tableHolder);
        tag36h11_destroy(published);
    }

    apriltag_family_t *published;
    std::vector<std::uint32_t> bitX, bitY;
    apriltag_family_t record;
    apriltag_detector_t *tableHolder;
};

GridFamilyTable &gridFamilyTable() {
    static GridFamilyTable table;
    return table;
}

// Images smaller than this hold no decodable tag (and are below the size the
// library's tiled thresholding works on).
constexpr int MIN_IMAGE_SIZE = 16;

// Grey levels by which both pixels of one diagonal must outshine both of the
// other for a pixel to be taken for a crossing.
constexpr int CROSSING_CONTRAST = 10;

// In an AprilGrid small black squares touch the tag corners diagonally, so
// the decoder would see one black region where tags meet and find no quads.
// Every pixel where a bright diagonal crosses a dark one takes the bright
// value, which cuts those contacts; edges, corners and bit cells of any size
// keep their pixels.
cv::Mat openDiagonalContacts(const cv::Mat &grey) {
    cv::Mat result = grey.clone();
    for (int y = 1; y + 1 < grey.rows; ++y) {
        const std::uint8_t *up = grey.ptr<std::uint8_t>(y - 1);
        const std::uint8_t *row = grey.ptr<std::uint8_t>(y);
        const std::uint8_t *down = grey.ptr<std::uint8_t>(y + 1);
        std::uint8_t *out = result.ptr<std::uint8_t>(y);
        for (int x = 1; x + 1 < grey.cols; ++x) {
            const int nw = up[x - 1], ne = up[x + 1], sw = down[x - 1], se = down[x + 1];
            int bright = -1;
            if (std::min(nw, se) - std::max(ne, sw) > CROSSING_CONTRAST) bright = std::min(nw, se);
            if (std::min(ne, sw) - std::max(nw, se) > CROSSING_CONTRAST) bright = std::min(ne, sw);
            if (bright > row[x]) out[x] = static_cast<std::uint8_t>(bright);
        }
    }
    return result;
}

} // namespace

AprilTagExtractor::AprilTagExtractor() : detector_(apriltag_detector_create()) {
    // Full resolution, so that small tags are found; the workers run in parallel.
    detector_->quad_decimate = 1.0f;
    detector_->nthreads = 1;
    // Sensor noise in plain areas would otherwise split into countless
    // black and white specks that the decoder has to sort out.
    detector_->qtp.min_white_black_diff = 15;
    apriltag_family_t *family = &gridFamilyTable().record;
    zarray_add(detector_->tag_families, &family);
}

AprilTagExtractor::~AprilTagExtractor() {
    // The family's table belongs to the table holder, not to this detector.
    zarray_clear(detector_->tag_families);
    apriltag_detector_destroy(detector_);
}

std::vector<TagObservation> AprilTagExtractor::extract(const cv::Mat &grey) {
    TERVALO_CHECK(grey.type() == CV_8UC1);
    if (grey.cols < MIN_IMAGE_SIZE || grey.rows < MIN_IMAGE_SIZE) return {};
    cv::Mat separated = openDiagonalContacts(grey);
    image_u8_t image{separated.cols, separated.rows, static_cast<std::int32_t>(separated.step[0]),
                     separated.data};
    zarray_t *detections = apriltag_detector_detect(detector_, &image);
    std::vector<TagObservation> tags;
    for (int i = 0; i < zarray_size(detections); ++i) {
        apriltag_detection_t *detection = nullptr;
        zarray_get(detections, i, &detection);
        TagObservation tag;
        tag.valid = detection->hamming <= CORRECTED_BITS;
        tag.id = detection->id;
        // The library lists corners counter-clockwise from the bottom-left of
        // the upright tag, the AprilGrid's order. Its pixel (0, 0) spans
        // [0, 1]; ours is centred on 0.
        for (int k = 0; k < 4; ++k) {
            tag.corners[k] = Eigen::Vector2f(static_cast<float>(detection->p[k][0] - 0.5),
                                             static_cast<float>(detection->p[k][1] - 0.5));
        }
        for (int k = 0; k < 4; ++k) tag.perimeter += (tag.corners[(k + 1) % 4] - tag.corners[k]).norm();
        tags.push_back(tag);
    }
    apriltag_detections_destroy(detections);
    return tags;
}

bool selectGridTags(std::vector<TagObservation> &tags, int width, int height, int tagCount,
                    const AprilGridSettings &settings) {
    const double margin = settings.borderMargin;
    const auto unusable = [&](const TagObservation &tag) {
        for (const Eigen::Vector2f &corner : tag.corners) {
            const double x = corner.x(), y = corner.y();
            if (x < margin || x > static_cast<double>(static_cast<float>(width)) - margin ||
                y < margin || y > static_cast<double>(static_cast<float>(height)) - margin) {
                return true;
            }
        }
        return !tag.valid || tag.id < 0 || tag.id >= tagCount;
    };
    tags.erase(std::remove_if(tags.begin(), tags.end(), unusable), tags.end());
    if (tags.size() < settings.minTagCount) return false;

    std::stable_sort(tags.begin(), tags.end(),
                     [](const TagObservation &a, const TagObservation &b) { return a.id < b.id; });
    for (std::size_t i = 1; i < tags.size(); ++i) {
        if (tags[i].id == tags[i - 1].id) {
            std::cerr << "Wild Apriltag detected. Hide them!" << std::endl;
            return false;
        }
    }
    return true;
}

double tagCornerRadius(float perimeter) {
    const double radius = perimeter * 0.25 * 0.075 - 1.0;
    return radius <= 2.0 ? 2.0 : radius;
}

void refineGridCorners(const cv::Mat &grey, const std::vector<TagObservation> &tags,
                       const AprilGridSettings &settings, CornerDetection &accepted,
                       CornerDetection &rejected) {
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01);
    for (const TagObservation &tag : tags) {
        const double radius = tagCornerRadius(tag.perimeter);
        std::vector<cv::Point2f> refined(4);
        for (int k = 0; k < 4; ++k) refined[k] = cv::Point2f(tag.corners[k].x(), tag.corners[k].y());
        if (settings.refineCorners) {
            const int window = static_cast<int>(std::ceil(radius + 1.0));
            cv::cornerSubPix(grey, refined, cv::Size(window, window), cv::Size(-1, -1), criteria);
        }
        double allowed = radius * radius;
        if (settings.maxRefinementShift > 0) {
            allowed = std::min(allowed, settings.maxRefinementShift * settings.maxRefinementShift);
        }
        for (int k = 0; k < 4; ++k) {
            const Eigen::Vector2d point(refined[k].x, refined[k].y);
            const Eigen::Vector2d raw = tag.corners[k].cast<double>();
            const int id = 4 * tag.id + k;
            // The refinement leaves a point exactly where it was only when its
            // window holds no corner: the decoder's corner was off.
            const bool unrefined = settings.refineCorners && point == raw;
            if (!unrefined && (point - raw).squaredNorm() <= allowed) {
                accepted.add(point, id, radius);
            } else {
                rejected.add(point, id, radius);
            }
        }
    }
}

} // namespace calib
