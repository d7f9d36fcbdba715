/*
 * Applies the thinning rules by changing statuses only, so the length and order of the list stay
 * as the caller had them. Views are tested one by one against camera and image area, duplicates
 * are found with a sweep over tracks sorted by x, and surplus single-view tracks are picked from a
 * list sorted by age. The last two rules refill member scratch buffers, so one instance cannot
 * serve two such calls at once.
 */
#include "tracker/track_thinning.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "util/numeric.hpp"

namespace tracker {
namespace {

std::size_t usableViews(const Feature &track) {
    return static_cast<std::size_t>(Feature::isUsable(track.status)) +
           static_cast<std::size_t>(Feature::isUsable(track.stereoStatus));
}

bool viewUsable(const Frame &frame, const Feature::Point &pixel, bool checkRays, double fraction) {
    const double x = pixel.x;
    const double y = pixel.y;
    if (checkRays) {
        Eigen::Vector3d ray;
        // With the ray test on, a frame without a camera model counts as having no ray.
        if (!frame.camera || !frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) return false;
    }
    if (fraction < 1.0) {
        // The margin is split evenly between opposite borders: a fraction of 0.75 on a width of
        // 640 cuts 80 pixels from each side and keeps x from 80 up to, but not including, 560. The
        // negated test also rejects NaN pixels.
        const double margin = 1.0 - fraction;
        const double w = frame.getWidth();
        const double h = frame.getHeight();
        if (!(margin * w * 0.5 <= x && x < w - margin * w * 0.5 && margin * h * 0.5 <= y &&
              y < h - margin * h * 0.5)) {
            return false;
        }
    }
    return true;
}

} // namespace

TrackThinning::TrackThinning(const odometry::Parameters &parameters) : parameters(parameters) {}

void TrackThinning::markUnusableViews(const std::vector<const Frame *> &frames,
                                      std::vector<Feature> &tracks) const {
    const bool checkRays = parameters.tracker.checkFeatureUnprojection;
    const double fraction = parameters.tracker.centralImageFraction;
    if (!checkRays && !(fraction < 1.0)) return;
    for (Feature &track : tracks) {
        for (int view = 0; view < 2; ++view) {
            const std::int32_t camera = view == 0 ? track.cameraIndex : track.stereoCameraIndex;
            const std::int32_t status = view == 0 ? track.status : track.stereoStatus;
            // An index of -1 means the track has no such view. It has to be skipped before the
            // cast below, which would turn it into a huge index and make at() throw.
            if (camera == -1 || !Feature::isUsable(status)) continue;
            const Frame *frame = frames.at(static_cast<std::size_t>(camera));
            if (!frame) continue;
            const Feature::Point &pixel = view == 0 ? track.pixel : track.stereoPixel;
            if (!viewUsable(*frame, pixel, checkRays, fraction)) {
                // One bad view ends the whole track, so the other view needs no test.
                track.status = Feature::STATUS_OUTSIDE_AREA;
                track.stereoStatus = Feature::STATUS_OUTSIDE_AREA;
                break;
            }
        }
    }
}

void TrackThinning::markNearDuplicates(std::vector<Feature> &tracks, int featureDistance) {
    const double d = featureDistance;
    // A squared distance: a feature distance of 20 gives 400 / 16 = 25, so tracks up to 5 pixels
    // apart are duplicates. A distance of 4 gives 1 and is raised to 2, about 1.4 pixels.
    const double threshold = std::max(2.0, d * d * 0.0625);
    // Sweep along x: once the horizontal gap alone passes the threshold,
    // every later track in x order is farther still. A pixel that is not
    // finite never gives a distance within the threshold.
    byX.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Feature::Point &pixel = tracks[i].pixel;
        // A NaN x must also stay out because it would break the ordering std::sort relies on.
        if (Feature::isUsable(tracks[i].status) && std::isfinite(pixel.x) &&
            std::isfinite(pixel.y)) {
            byX.push_back(i);
        }
    }
    std::sort(byX.begin(), byX.end(), [&](std::size_t x, std::size_t y) {
        return tracks[x].pixel.x < tracks[y].pixel.x;
    });
    pairs.clear();
    for (std::size_t first = 0; first < byX.size(); ++first) {
        for (std::size_t second = first + 1; second < byX.size(); ++second) {
            const float gap = tracks[byX[second]].pixel.x - tracks[byX[first]].pixel.x;
            if (static_cast<double>(gap) * static_cast<double>(gap) > threshold) break;
            // Back to list order after the sweep, so that `j` is the later track and loses when
            // views and ages are equal.
            const std::size_t i = std::min(byX[first], byX[second]);
            const std::size_t j = std::max(byX[first], byX[second]);
            const Feature &a = tracks[i];
            const Feature &b = tracks[j];
            if (a.cameraIndex != b.cameraIndex) continue;
            // Second cameras conflict only when both tracks have one; a track without a second
            // view is still compared.
            if (a.stereoCameraIndex != b.stereoCameraIndex && a.stereoCameraIndex >= 0 &&
                b.stereoCameraIndex >= 0) {
                continue;
            }
            const float dx = a.pixel.x - b.pixel.x;
            const float dy = a.pixel.y - b.pixel.y;
            const double s = static_cast<double>(dx) * static_cast<double>(dx) +
                             static_cast<double>(dy) * static_cast<double>(dy);
            // Pairs beyond the threshold are never walked.
            if (s <= threshold) pairs.push_back({s, i, j});
        }
    }
    // Closest first; ties in list order, as walking all pairs in order would.
    std::sort(pairs.begin(), pairs.end(), [](const Pair &x, const Pair &y) {
        if (x.distance != y.distance) return x.distance < y.distance;
        return x.i != y.i ? x.i < y.i : x.j < y.j;
    });
    for (const Pair &pair : pairs) {
        Feature &a = tracks[pair.i];
        Feature &b = tracks[pair.j];
        // A track removed by a closer pair no longer counts against others. If B loses to A, a
        // track C that was close only to B survives.
        if (a.status == Feature::STATUS_REMOVED || b.status == Feature::STATUS_REMOVED) continue;
        const std::size_t viewsA = usableViews(a);
        const std::size_t viewsB = usableViews(b);
        Feature *loser = &b;
        if (viewsA != viewsB) {
            loser = viewsA < viewsB ? &a : &b;
        } else if (a.age != b.age) {
            loser = a.age < b.age ? &a : &b;
        }
        loser->status = Feature::STATUS_REMOVED;
        if (loser->stereoStatus != Feature::STATUS_NONE) {
            loser->stereoStatus = Feature::STATUS_REMOVED;
        }
    }
}

void TrackThinning::limitSingleViewTracks(std::vector<Feature> &tracks, std::size_t cameraCount) {
    const odometry::ParametersTracker &settings = parameters.tracker;
    if (!settings.keepMonoTracks || cameraCount < 2) return;
    singleViews.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Feature &track = tracks[i];
        if (Feature::isUsable(track.status) && !Feature::isUsable(track.stereoStatus)) {
            singleViews.emplace_back(track.age, i);
        }
    }
    // Youngest first. Equal ages keep their list order, so the earlier ones are removed first.
    std::stable_sort(singleViews.begin(), singleViews.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    // A share outside [0, 1] (or NaN) must neither index past the list nor
    // overflow the conversion.
    const auto count = static_cast<long>(singleViews.size());
    // With 200 features and a share of 0.25 the limit is 50; of 70 single-view tracks the 20
    // youngest are removed.
    const long limit = util::truncateInto<long>(
        static_cast<float>(settings.maxTrackedFeatures) * settings.maxMonoTrackShare, 0L, count);
    const long surplus = count - limit;
    for (long k = 0; k < surplus; ++k) {
        Feature &track = tracks[singleViews[static_cast<std::size_t>(k)].second];
        track.status = Feature::STATUS_REMOVED;
        track.stereoStatus = Feature::STATUS_REMOVED;
    }
}

} // namespace tracker
