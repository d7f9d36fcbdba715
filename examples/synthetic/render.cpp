/*
 * Builds periodic noise textures, lays them on planes, and turns those planes into grey and depth
 * images by casting rays. The single-plane path sends each pixel's ray through worldRay and
 * TexturedPlane::intersect, then reads the texture with Texture::sample. The scene path first
 * fills a TexturedScene with makeRoomScene or makeHallScene and a RayTable with makeRayTable; the
 * scene renderers then build one SceneCaster per call and reuse it for the whole image. Both paths
 * rely on unit ray directions, so that a hit parameter t is a distance, and on rigid camera poses.
 * Gain, offset and the half extents of a plane take effect only in the scene path.
 */
#include "examples/synthetic/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <Eigen/LU>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace test {
namespace {

// Maps any index into 0..n-1 for periodic access; n must be positive. C++ remainders take the sign
// of the dividend, so negative results need the extra n: wrap(-1, 512) has r = -1 and returns 511,
// while wrap(513, 512) returns 1.
int wrap(int i, int n) {
    if (i >= 0 && i < n) return i;
    const int r = i % n;
    return r < 0 ? r + n : r;
}

// One periodic 1-D Gaussian pass along rows (`step` 1) or columns (`step` width).
std::vector<float> blurPass(const std::vector<float> &in, int width, int height, double sigma,
                            bool alongRows) {
    // The kernel is cut off at three sigma, with at least one neighbour on each side: sigma 2.0
    // gives radius 6 and 13 weights. sigma must be above zero because the weights divide by its
    // square.
    const int radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
    std::vector<double> kernel(2 * radius + 1);
    double total = 0.0;
    for (int k = -radius; k <= radius; ++k) {
        kernel[k + radius] = std::exp(-0.5 * k * k / (sigma * sigma));
        total += kernel[k + radius];
    }
    std::vector<float> out(in.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0.0;
            for (int k = -radius; k <= radius; ++k) {
                // Only the coordinate along the pass moves with k. Wrapping it makes opposite
                // edges blend into each other, so the texture still repeats without a seam; it
                // also copes with a kernel wider than the texture.
                const int xx = alongRows ? wrap(x + k, width) : x;
                const int yy = alongRows ? y : wrap(y + k, height);
                sum += kernel[k + radius] * in[yy * width + xx];
            }
            // Dividing by the weight sum makes up for the cut-off tails and the unscaled Gaussian:
            // a constant input comes out unchanged.
            out[y * width + x] = static_cast<float>(sum / total);
        }
    }
    return out;
}

// Turns a camera-frame direction into a world-frame unit direction. Only the rotation block is
// used, since the camera's position must not shift a direction; the unit length makes the t of a
// later intersection a distance.
Eigen::Vector3d worldRay(const Eigen::Matrix4d &worldFromCamera, const Eigen::Vector3d &ray) {
    return (worldFromCamera.topLeftCorner<3, 3>() * ray).normalized();
}

} // namespace

float Texture::sample(double u, double v) const {
    // floor rather than truncation keeps the fractions a and b in [0, 1) for negative coordinates
    // too. For u = -0.25 the cell starts at -1 and a = 0.75, so the sample takes a quarter of the
    // last column and three quarters of column 0.
    const double fu = std::floor(u);
    const double fv = std::floor(v);
    const double a = u - fu;
    const double b = v - fv;
    const int x0 = wrap(static_cast<int>(fu), width);
    const int y0 = wrap(static_cast<int>(fv), height);
    // The right and lower neighbours wrap to 0 at the edge, which makes the interpolation
    // continuous across the repeat.
    const int x1 = x0 + 1 < width ? x0 + 1 : 0;
    const int y1 = y0 + 1 < height ? y0 + 1 : 0;
    auto at = [this](int x, int y) { return static_cast<double>(values[y * width + x]); };
    return static_cast<float>((1 - b) * ((1 - a) * at(x0, y0) + a * at(x1, y0)) +
                              b * ((1 - a) * at(x0, y1) + a * at(x1, y1)));
}

// Draws one value per texel, blurs along rows and then columns (a 2-D Gaussian splits into these
// two passes), and stretches the result. Both dimensions must be positive, because the extremes of
// an empty vector cannot be read.
Texture makeNoiseTexture(int width, int height, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    Texture texture;
    texture.width = width;
    texture.height = height;
    texture.values.resize(static_cast<std::size_t>(width) * height);
    // The top eight bits of each 32-bit draw give a whole number from 0 to 255.
    for (float &value : texture.values) value = static_cast<float>(rng() >> 24);
    // A sigma of zero or less skips the blur and leaves independent texels.
    if (sigma > 0.0) {
        texture.values = blurPass(texture.values, width, height, sigma, true);
        texture.values = blurPass(texture.values, width, height, sigma, false);
    }
    const auto [lo, hi] = std::minmax_element(texture.values.begin(), texture.values.end());
    // lo and hi point into the vector that the loop below overwrites, so the minimum and the range
    // are read out before any value changes.
    const float low = *lo;
    // The lower limit avoids a division by zero for a flat texture, whose texels all become 0.
    const float range = std::max(1e-6f, *hi - low);
    for (float &value : texture.values) value = (value - low) * 255.0f / range;
    return texture;
}

cv::Mat texturedImage(int width, int height, std::uint32_t seed, double blurSigma) {
    const Texture texture = makeNoiseTexture(width, height, blurSigma, seed);
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x) {
            // The values already span 0..255 after the stretch, so rounding fits a byte without a
            // clamp.
            row[x] = static_cast<std::uint8_t>(std::lround(texture.values[y * width + x]));
        }
    }
    return image;
}

cv::Mat shiftedImage(const cv::Mat &source, double dx, double dy) {
    // Without the inverse-map flag, warpAffine takes the matrix as source to result and inverts it
    // itself. A dx of 0.5 therefore moves the content half a pixel to the right.
    const cv::Mat affine = (cv::Mat_<double>(2, 3) << 1.0, 0.0, dx, 0.0, 1.0, dy);
    cv::Mat result;
    cv::warpAffine(source, result, affine, source.size(), cv::INTER_CUBIC,
                   cv::BORDER_REFLECT_101);
    return result;
}

cv::Mat warpedImage(const cv::Mat &source, const Eigen::Matrix3d &homography) {
    // Copied element by element because Eigen stores matrices by column by default and OpenCV by
    // row; sharing the raw memory would transpose the homography.
    cv::Mat h(3, 3, CV_64FC1);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) h.at<double>(r, c) = homography(r, c);
    }
    cv::Mat result;
    cv::warpPerspective(source, result, h, source.size(), cv::INTER_CUBIC,
                        cv::BORDER_REFLECT_101);
    return result;
}

Eigen::Matrix4d translationMatrix(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
    return m;
}

// Solves n . (from + t * direction - origin) = 0 for t. With the camera at z = 0, a plane at z = 5
// and direction (0, 0, 1), t = 5. Either face can be hit, and the half extents play no part here.
// t is written even when the hit lies behind the start, so callers must look at the result first.
bool TexturedPlane::intersect(const Eigen::Vector3d &from, const Eigen::Vector3d &direction,
                              double &t) const {
    const Eigen::Vector3d n = normal();
    const double denominator = n.dot(direction);
    // A direction almost parallel to the plane would divide by nearly zero; it counts as a miss
    // and leaves t as it was.
    if (std::abs(denominator) < 1e-12) return false;
    t = n.dot(origin - from) / denominator;
    return t > 0.0;
}

// Builds axisU and axisV so that their cross product gives back the unit normal, which
// TexturedPlane::normal() depends on. The normal may have any length but zero. For +Z the axes are
// +X and +Y; for a horizontal normal axisU is vertical and axisV runs along the wall.
TexturedPlane makePlane(const Eigen::Vector3d &point, const Eigen::Vector3d &normal,
                        double texelSize, std::shared_ptr<const Texture> texture) {
    TexturedPlane plane;
    const Eigen::Vector3d n = normal.normalized();
    // The helper must not be parallel to the normal, or the cross product below vanishes. Y serves
    // until the normal comes within about 26 degrees of it, then X takes over.
    const Eigen::Vector3d helper =
        std::abs(n.y()) < 0.9 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitX();
    plane.origin = point;
    plane.axisU = helper.cross(n).normalized();
    plane.axisV = n.cross(plane.axisU);
    plane.texelSize = texelSize;
    plane.texture = std::move(texture);
    return plane;
}

// Casts the ray in the world but returns the point in the camera frame. cameraPoint is written
// only on success.
bool planePoint(const TexturedPlane &plane, const PixelToRay &pixelToRay,
                const Eigen::Matrix4d &worldFromCamera, const Eigen::Vector2d &pixel,
                Eigen::Vector3d &cameraPoint) {
    Eigen::Vector3d ray;
    if (!pixelToRay(pixel, ray)) return false;
    ray.normalize();
    double t = 0.0;
    const Eigen::Vector3d centre = worldFromCamera.block<3, 1>(0, 3);
    if (!plane.intersect(centre, worldRay(worldFromCamera, ray), t)) return false;
    // A rotation keeps lengths, so the distance found in the world also holds along the unit
    // camera ray: ray (0.6, 0, 0.8) with t = 5 gives the camera point (3, 0, 4), and no transform
    // back is needed.
    cameraPoint = ray * t;
    return true;
}

namespace {

// A scene's planes prepared for one camera centre: the per-ray work is two
// dot products per plane.
class SceneCaster {
public:
    // Precomputes what depends on the centre but not on the direction: the normal, the numerator
    // of the plane equation, and the vector from plane origin to centre. A new camera position
    // needs a new caster.
    SceneCaster(const TexturedScene &scene, const Eigen::Vector3d &centre)
        : scene(scene), centre(centre) {
        for (const TexturedPlane &plane : scene.planes) {
            const Eigen::Vector3d n = plane.normal();
            normals.push_back(n);
            distances.push_back(n.dot(plane.origin - centre));
            offsets.push_back(centre - plane.origin);
        }
    }

    // Index of the nearest plane hit, with its distance t; -1 for none.
    int cast(const Eigen::Vector3d &direction, double &t) const {
        // t holds the best distance so far and is read only once nearest is set, so the caller's
        // initial value does not matter. On a miss t stays untouched.
        int nearest = -1;
        for (std::size_t i = 0; i < normals.size(); ++i) {
            const double denominator = normals[i].dot(direction);
            if (std::abs(denominator) < 1e-12) continue;
            const double s = distances[i] / denominator;
            // The negated comparison also drops a NaN distance. Equal distances keep the plane
            // that was added first, so a surface meant to cover another must lie slightly in front
            // of it.
            if (!(s > 0.0) || (nearest >= 0 && s >= t)) continue;
            const TexturedPlane &plane = scene.planes[i];
            // The bounds are checked before the hit is recorded; a ray passing beside a panel at 3
            // m thus still finds the wall at 5 m. Each axis is bounded on its own, and an extent
            // of zero or less leaves that axis endless.
            if (plane.halfExtentU > 0.0 || plane.halfExtentV > 0.0) {
                // Equals the hit point minus the plane's origin, with the constant part taken from
                // the constructor.
                const Eigen::Vector3d offset = offsets[i] + s * direction;
                if (plane.halfExtentU > 0.0 && std::abs(offset.dot(plane.axisU)) > plane.halfExtentU) {
                    continue;
                }
                if (plane.halfExtentV > 0.0 && std::abs(offset.dot(plane.axisV)) > plane.halfExtentV) {
                    continue;
                }
            }
            nearest = static_cast<int>(i);
            t = s;
        }
        return nearest;
    }

private:
    // Held by reference: the scene must outlive the caster, and its plane list must not change
    // meanwhile.
    const TexturedScene &scene;
    Eigen::Vector3d centre;
    // These three lists run parallel to scene.planes, so one index serves them all and is also
    // what cast returns.
    std::vector<Eigen::Vector3d> normals;
    std::vector<double> distances;
    std::vector<Eigen::Vector3d> offsets;
};

} // namespace

// Prepares every plane for a single ray. For many rays from one centre, keep one SceneCaster, as
// the scene renderers do.
int TexturedScene::intersect(const Eigen::Vector3d &from, const Eigen::Vector3d &direction,
                             double &t) const {
    return SceneCaster(*this, from).cast(direction, t);
}

// Projects the point onto the plane's axes, converts metres to texels and applies the plane's gain
// and offset. index must come from a successful hit, since -1 would become a huge index. The
// result is not clamped to 0..255.
float TexturedScene::shade(int index, const Eigen::Vector3d &point) const {
    const TexturedPlane &plane = planes[static_cast<std::size_t>(index)];
    const Eigen::Vector3d offset = point - plane.origin;
    return plane.offset + plane.gain * plane.texture->sample(offset.dot(plane.axisU) / plane.texelSize,
                                                             offset.dot(plane.axisV) / plane.texelSize);
}

TexturedScene makeRoomScene(std::uint32_t seed, double width, double height, double texelSize) {
    TexturedScene scene;
    const double h = 0.5 * width;
    const auto texture = [&](std::uint32_t k) {
        // Coarser noise than the single-plane scenes: the far walls stay
        // above the pixel spacing of small images.
        return std::make_shared<Texture>(makeNoiseTexture(512, 512, 2.0, seed * 131u + k));
    };
    const Eigen::Vector3d centre(0.0, 0.0, 0.5 * height);
    // Each of the six boundary planes is endless; the room appears closed because a ray stops at
    // the nearest one. At the default texel size a texture spans 10.24 m before repeating, more
    // than the default 8 m width.
    scene.planes.push_back(makePlane({0.0, 0.0, 0.0}, Eigen::Vector3d::UnitZ(), texelSize, texture(1)));
    scene.planes.push_back(
        makePlane({0.0, 0.0, height}, -Eigen::Vector3d::UnitZ(), texelSize, texture(2)));
    scene.planes.push_back(makePlane({h, 0.0, 0.0}, -Eigen::Vector3d::UnitX(), texelSize, texture(3)));
    scene.planes.push_back(makePlane({-h, 0.0, 0.0}, Eigen::Vector3d::UnitX(), texelSize, texture(4)));
    scene.planes.push_back(makePlane({0.0, h, 0.0}, -Eigen::Vector3d::UnitY(), texelSize, texture(5)));
    scene.planes.push_back(makePlane({0.0, -h, 0.0}, Eigen::Vector3d::UnitY(), texelSize, texture(6)));
    // Free-standing panels between the walls and the middle of the room.
    const struct {
        // Centres scale with the room, while the two half sizes are fixed in metres. In the
        // default 8 x 3 m room the first panel is centred at (2.2, 1.8, 1.35).
        Eigen::Vector3d centre;
        Eigen::Vector3d normal;
        double halfWidth;
        double halfHeight;
    } panels[] = {
        {{0.55 * h, 0.45 * h, 0.45 * height}, {-1.0, -0.4, 0.0}, 0.6, 0.5},
        {{-0.5 * h, 0.55 * h, 0.55 * height}, {0.5, -1.0, 0.0}, 0.7, 0.4},
        {{-0.55 * h, -0.5 * h, 0.4 * height}, {1.0, 0.6, 0.0}, 0.5, 0.6},
        {{0.5 * h, -0.6 * h, 0.6 * height}, {-0.3, 1.0, 0.0}, 0.6, 0.5},
    };
    std::uint32_t k = 7;
    // k continues after the six boundary surfaces, so no panel shares a texture with them.
    for (const auto &panel : panels) {
        TexturedPlane plane = makePlane(panel.centre, panel.normal, texelSize, texture(k++));
        plane.halfExtentU = panel.halfWidth;
        plane.halfExtentV = panel.halfHeight;
        scene.planes.push_back(plane);
    }
    return scene;
}

namespace {

// The texture with its contrast around the mean scaled by `contrast`, and
// in bands of rows (texture v, along a wall) by `bandContrast`: bands of
// about `bandRows` rows cover about `bandFraction` of the rows, with soft edges.
Texture withContrast(Texture texture, float contrast, float bandContrast, int bandRows,
                     double bandFraction, std::uint32_t seed) {
    double sum = 0.0;
    for (float value : texture.values) sum += value;
    const float mean = static_cast<float>(sum / static_cast<double>(texture.values.size()));
    // Each row starts at the base contrast; the bands below can only lower it.
    std::vector<float> rowContrast(static_cast<std::size_t>(texture.height), contrast);
    if (bandFraction > 0.0) {
        std::mt19937 rng(seed);
        // Distance between band starts: 160 rows at a fraction of 0.55 give a period of 290 rows,
        // with soft edges of 20 rows.
        const int period = static_cast<int>(bandRows / bandFraction);
        const int edge = std::max(1, bandRows / 8);
        for (int begin = static_cast<int>(rng() % static_cast<unsigned>(period));
             begin < texture.height + period; begin += period) {
            for (int k = -edge; k < bandRows + edge; ++k) {
                // A band that runs past the last row continues at the first, so the texture still
                // repeats without a jump.
                const int row = wrap(begin + k, texture.height);
                // 0 outside the band, 1 inside, linear over the edges.
                const float inside = static_cast<float>(std::clamp(
                    std::min(k + edge, bandRows + edge - k) / static_cast<double>(edge), 0.0, 1.0));
                float &c = rowContrast[static_cast<std::size_t>(row)];
                // Blends from the base to the band contrast: base 1.0, band 0.04 and inside 0.5
                // give 0.52. Taking the minimum lets the stronger band win where wrapped bands
                // overlap, whatever their order.
                c = std::min(c, contrast + inside * (bandContrast - contrast));
            }
        }
    }
    for (int y = 0; y < texture.height; ++y) {
        for (int x = 0; x < texture.width; ++x) {
            float &value = texture.values[static_cast<std::size_t>(y) * texture.width + x];
            // Scaling about the mean leaves the average brightness alone. With mean 128 and
            // contrast 0.2, a texel of 255 becomes 153.4.
            value = mean + rowContrast[static_cast<std::size_t>(y)] * (value - mean);
        }
    }
    return texture;
}

} // namespace

// Short form for the common variants; the remaining HallLayout fields keep their defaults.
TexturedScene makeHallScene(std::uint32_t seed, bool lowTexture, bool plainWall) {
    HallLayout layout;
    layout.lowTexture = lowTexture;
    layout.plainWall = plainWall;
    return makeHallScene(seed, layout);
}

TexturedScene makeHallScene(std::uint32_t seed, const HallLayout &layout) {
    const bool lowTexture = layout.lowTexture;
    const bool plainWall = layout.plainWall;
    const double scale = layout.scale;
    TexturedScene scene;
    const double HALF_X = 11.0 * scale;
    const double HALF_Y = HALL_HALF_Y * scale;
    constexpr double HEIGHT = 3.5;
    constexpr double TEXEL = 0.02;
    // plainWall: the plain floor strip spans y from here to the wall.
    const double PLAIN_FLOOR_FROM_Y = 3.0 * scale;
    std::uint32_t k = 1;
    const auto add = [&](const Eigen::Vector3d &point, const Eigen::Vector3d &normal,
                         float contrast, float bandContrast, double bandFraction, float gain,
                         float offset) -> TexturedPlane & {
        // Seeds follow the order of the add calls, so inserting or removing a surface changes the
        // noise of every surface added after it. The same seed also places the contrast bands.
        const std::uint32_t textureSeed = seed * 131u + k++;
        Texture texture = makeNoiseTexture(512, 512, 2.0, textureSeed);
        if (contrast != 1.0f || bandFraction > 0.0) {
            texture = withContrast(std::move(texture), contrast, bandContrast, 160, bandFraction,
                                   textureSeed);
        }
        scene.planes.push_back(
            makePlane(point, normal, TEXEL, std::make_shared<Texture>(std::move(texture))));
        scene.planes.back().gain = gain;
        scene.planes.back().offset = offset;
        // The reference points into scene.planes and may dangle after the next add, which can
        // reallocate the vector. Finish changing a plane before adding another.
        return scene.planes.back();
    };
    const float surface = lowTexture ? 0.2f : 1.0f;
    const double bands = lowTexture ? 0.55 : 0.0;
    // Gain and offset set the grey range of a surface: here 0..255 maps to 40..193. The different
    // pairs below keep the surfaces apart in brightness.
    add({0.0, 0.0, 0.0}, Eigen::Vector3d::UnitZ(), surface, surface, 0.0, 0.6f, 40.0f);
    // A plain-walled hall has a ceiling of little contrast too.
    const float ceiling = plainWall ? 0.2f : surface;
    add({0.0, 0.0, HEIGHT}, -Eigen::Vector3d::UnitZ(), ceiling, ceiling, 0.0, 0.55f, 60.0f);
    // In the low-texture variant the bands are 160 texels of 0.02 m, or 3.2 m, wide. They run
    // vertically on the walls because the rows advance along axisV, which is horizontal there.
    add({HALF_X, 0.0, 0.0}, -Eigen::Vector3d::UnitX(), 1.0f, 0.04f, bands, 0.7f, 35.0f);
    add({-HALF_X, 0.0, 0.0}, Eigen::Vector3d::UnitX(), 1.0f, 0.04f, bands, 0.65f, 45.0f);
    // Plain paint: the noise at a contrast that leaves no corner above the image noise.
    constexpr float PLAIN = 0.03f;
    if (plainWall) {
        add({0.0, HALF_Y, 0.0}, -Eigen::Vector3d::UnitY(), PLAIN, PLAIN, 0.0, 0.72f, 30.0f);
        // The floor along that wall, a hair above the textured floor.
        TexturedPlane &strip =
            add({0.0, 0.5 * (HALF_Y + PLAIN_FLOOR_FROM_Y), 0.002}, Eigen::Vector3d::UnitZ(), PLAIN,
                PLAIN, 0.0, 0.6f, 40.0f);
        // The extents below are measured along these axes. At scale 1 the strip is centred at y =
        // 5 with a half extent of 2, covering y = 3 to 7. Its height of 2 mm matters: at equal
        // distance the earlier textured floor would win in SceneCaster::cast.
        strip.axisU = Eigen::Vector3d::UnitX();
        strip.axisV = Eigen::Vector3d::UnitY();
        strip.halfExtentU = HALF_X;
        strip.halfExtentV = 0.5 * (HALF_Y - PLAIN_FLOOR_FROM_Y);
    } else {
        add({0.0, HALF_Y, 0.0}, -Eigen::Vector3d::UnitY(), 1.0f, 0.04f, bands, 0.72f, 30.0f);
    }
    add({0.0, -HALF_Y, 0.0}, Eigen::Vector3d::UnitY(), 1.0f, 0.04f, bands, 0.68f, 38.0f);

    // Bounded vertical planes: makePlane's u axis is vertical for them.
    const auto panel = [&](const Eigen::Vector2d &centre, const Eigen::Vector2d &normal,
                           double halfWidth, double top, float gain, float offset) {
        TexturedPlane &plane = add({centre.x(), centre.y(), 0.5 * top}, {normal.x(), normal.y(), 0.0},
                                   1.0f, 1.0f, 0.0, gain, offset);
        // The centre sits at half the height, so the panel stands on the floor: a top of 2.2
        // covers z = 0 to 2.2.
        plane.halfExtentU = 0.5 * top;
        plane.halfExtentV = halfWidth;
    };
    // The block in the middle of the loop.
    panel({3.5 * scale, 0.0}, {1.0, 0.0}, 1.2 * scale, 2.2, 0.75f, 30.0f);
    // Together the four faces enclose 7 x 2.4 m at scale 1. The box has no lid, so a camera above
    // 2.2 m looks into it.
    panel({-3.5 * scale, 0.0}, {-1.0, 0.0}, 1.2 * scale, 2.2, 0.7f, 35.0f);
    panel({0.0, 1.2 * scale}, {0.0, 1.0}, 3.5 * scale, 2.2, 0.72f, 32.0f);
    panel({0.0, -1.2 * scale}, {0.0, -1.0}, 3.5 * scale, 2.2, 0.66f, 40.0f);
    if (layout.twoRooms) {
        // Both faces of a wall 12 cm thick along x = 0, each in three
        // stretches around the doorways, each face with its own texture.
        constexpr double HALF_THICKNESS = 0.06;
        const double door = layout.doorwayY;
        const double halfDoor = std::max(1.0, 1.2 * scale);
        // Listed along y with the doorways as gaps. With doorwayY 4 and scale 1 the stretches are
        // -7..-5.2, -2.8..2.8 and 5.2..7.
        const double stretches[3][2] = {{-HALF_Y, -door - halfDoor}, {-door + halfDoor, door - halfDoor},
                                        {door + halfDoor, HALF_Y}};
        for (const double side : {1.0, -1.0}) {
            for (const auto &stretch : stretches) {
                // Drops a stretch that a doorway has used up, for example the outer ones when
                // doorwayY is 6. Without this check a half width of zero or less would mean an
                // endless plane and close off the hall.
                if (stretch[1] <= stretch[0]) continue;
                panel({side * HALF_THICKNESS, 0.5 * (stretch[0] + stretch[1])}, {side, 0.0},
                      0.5 * (stretch[1] - stretch[0]), HEIGHT, side > 0.0 ? 0.7f : 0.64f, 36.0f);
            }
        }
    }
    // Panels between the loop and the walls, turned towards the middle.
    struct Panel {
        Eigen::Vector2d centre;
        double halfWidth;
        double top;
    };
    // Positions and half widths are for scale 1 and are multiplied when the panels are added; the
    // tops stay in metres.
    std::vector<Panel> panels = {
        {{9.3, 5.6}, 0.8, 2.4},   {{-9.4, 5.7}, 0.7, 2.0}, {{-9.2, -5.5}, 0.9, 2.6},
        {{9.4, -5.8}, 0.6, 1.8},  {{0.5, 6.0}, 1.0, 2.2},  {{-1.0, -6.0}, 0.8, 2.8},
        {{9.2, 0.8}, 0.7, 2.0},   {{-9.2, -0.6}, 0.8, 2.3},
    };
    // Entries 4 and 5 are the ones near x = 0, so these indices depend on the order of the list
    // above.
    if (layout.twoRooms) {
        // Clear of the dividing wall: one on each side.
        panels[4].centre.x() = 4.5;
        panels[5].centre.x() = -4.5;
    }
    float shade = 0.0f;
    // The plain-walled hall is walked close to its walls: no panels between.
    if (plainWall) {
        // One poster near the middle of the plain wall: the walk along it
        // sees plain paint for about 2.5 s before and after the poster.
        TexturedPlane &poster = add({0.7 * scale, HALF_Y - 0.01, 1.6}, -Eigen::Vector3d::UnitY(), 1.0f,
                                    1.0f, 0.0, 0.7f, 30.0f);
        // axisU is vertical on this wall, so the poster reaches from z = 1.0 to 2.2, and its width
        // runs along axisV. It hangs 1 cm in front of the wall to be the nearer hit.
        poster.halfExtentU = 0.6;
        poster.halfExtentV = layout.posterHalfWidth * scale;
        return scene;
    }
    for (const Panel &p : panels) {
        panel(scale * p.centre, -p.centre.normalized(), scale * p.halfWidth, p.top, 0.65f + shade, 35.0f);
        // Cycles the gain through 0.65, 0.68, 0.71 and 0.74, so neighbouring entries differ in
        // brightness.
        shade = shade > 0.08f ? 0.0f : shade + 0.03f;
    }
    return scene;
}

// The table depends on the camera model but not on its pose, so one table can serve every frame of
// a moving camera.
RayTable makeRayTable(int width, int height, const PixelToRay &pixelToRay) {
    RayTable table;
    table.width = width;
    table.height = height;
    table.rays.assign(static_cast<std::size_t>(width) * height, Eigen::Vector3d::Zero());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Eigen::Vector3d ray;
            // A zero-length ray cannot be normalised; it keeps the zero entry, which the scene
            // renderers skip.
            if (pixelToRay(Eigen::Vector2d(x, y), ray) && ray.norm() > 0.0) {
                table.rays[static_cast<std::size_t>(y) * width + x] = ray.normalized();
            }
        }
    }
    return table;
}

cv::Mat renderScene(const TexturedScene &scene, const RayTable &rays,
                    const Eigen::Matrix4d &worldFromCamera) {
    cv::Mat image(rays.height, rays.width, CV_8UC1, cv::Scalar(0));
    const Eigen::Matrix3d rotation = worldFromCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d centre = worldFromCamera.block<3, 1>(0, 3);
    const SceneCaster caster(scene, centre);
    for (int y = 0; y < rays.height; ++y) {
        std::uint8_t *row = image.ptr<std::uint8_t>(y);
        for (int x = 0; x < rays.width; ++x) {
            const Eigen::Vector3d &ray = rays.rays[static_cast<std::size_t>(y) * rays.width + x];
            if (ray.isZero()) continue;
            // The table's rays have unit length and a rotation preserves it, so t is a distance in
            // metres.
            const Eigen::Vector3d direction = rotation * ray;
            double t = 0.0;
            const int hit = caster.cast(direction, t);
            if (hit < 0) continue;
            const float value = scene.shade(hit, centre + t * direction);
            // Gain and offset can push the value outside 0..255, and the clamp keeps it from
            // wrapping around in the byte.
            row[x] = static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 255.0f)));
        }
    }
    return image;
}

cv::Mat renderSceneDepth(const TexturedScene &scene, const RayTable &rays,
                         const Eigen::Matrix4d &worldFromCamera, double depthScale) {
    cv::Mat depth(rays.height, rays.width, CV_16UC1, cv::Scalar(0));
    const Eigen::Matrix3d rotation = worldFromCamera.topLeftCorner<3, 3>();
    const SceneCaster caster(scene, worldFromCamera.block<3, 1>(0, 3));
    for (int y = 0; y < rays.height; ++y) {
        std::uint16_t *row = depth.ptr<std::uint16_t>(y);
        for (int x = 0; x < rays.width; ++x) {
            const Eigen::Vector3d &ray = rays.rays[static_cast<std::size_t>(y) * rays.width + x];
            if (ray.isZero()) continue;
            double t = 0.0;
            if (caster.cast(rotation * ray, t) < 0) continue;
            // t runs along the ray, while depth is the camera-frame z, hence the factor ray.z().
            // For t = 5, ray.z() = 0.8 and a depthScale of 0.001 the stored value is 4000.
            const double raw = std::round(t * ray.z() / depthScale);
            // Checked before the cast, because converting an out-of-range double to a 16-bit
            // integer is undefined. Points at or behind the camera plane stay 0.
            if (raw > 0.0 && raw <= 65535.0) row[x] = static_cast<std::uint16_t>(raw);
        }
    }
    return depth;
}

std::unique_ptr<util::Bitmap> renderPlane(int width, int height, const PixelToRay &pixelToRay,
                                          const Eigen::Matrix4d &worldFromCamera,
                                          const TexturedPlane &plane, int supersampling) {
    auto image = util::Bitmap::createZeroed(width, height, 1, util::Bitmap::DataType::UINT8);
    const Eigen::Vector3d centre = worldFromCamera.block<3, 1>(0, 3);
    const int s = std::max(1, supersampling);
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = image->asMat().ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x) {
            double sum = 0.0;
            int hits = 0;
            for (int j = 0; j < s; ++j) {
                for (int i = 0; i < s; ++i) {
                    // Spreads the samples evenly around the pixel centre, which has integer
                    // coordinates: s = 2 gives offsets of -0.25 and +0.25, s = 1 the centre
                    // itself.
                    const Eigen::Vector2d pixel(x + (i + 0.5) / s - 0.5, y + (j + 0.5) / s - 0.5);
                    Eigen::Vector3d ray;
                    if (!pixelToRay(pixel, ray)) continue;
                    const Eigen::Vector3d direction = worldRay(worldFromCamera, ray);
                    double t = 0.0;
                    if (!plane.intersect(centre, direction, t)) continue;
                    const Eigen::Vector3d offset = centre + t * direction - plane.origin;
                    sum += plane.texture->sample(offset.dot(plane.axisU) / plane.texelSize,
                                                 offset.dot(plane.axisV) / plane.texelSize);
                    ++hits;
                }
            }
            // A pixel is written only if all its rays hit. Pixels partly covered at the plane's
            // horizon stay 0 instead of averaging fewer samples.
            if (hits == s * s) row[x] = static_cast<std::uint8_t>(std::lround(sum / hits));
        }
    }
    return image;
}

std::unique_ptr<util::Bitmap> renderPlaneDepth(int width, int height,
                                               const PixelToRay &pixelToRay,
                                               const Eigen::Matrix4d &worldFromCamera,
                                               const TexturedPlane &plane, double depthScale) {
    auto depth = util::Bitmap::createZeroed(width, height, 1, util::Bitmap::DataType::UINT16);
    for (int y = 0; y < height; ++y) {
        std::uint16_t *row = depth->asMat().ptr<std::uint16_t>(y);
        for (int x = 0; x < width; ++x) {
            Eigen::Vector3d point;
            // planePoint returns camera coordinates, so point.z() is the depth itself, not the
            // length of the ray.
            if (!planePoint(plane, pixelToRay, worldFromCamera, Eigen::Vector2d(x, y), point)) {
                continue;
            }
            const double raw = std::round(point.z() / depthScale);
            if (raw > 0.0 && raw <= 65535.0) row[x] = static_cast<std::uint16_t>(raw);
        }
    }
    return depth;
}

std::vector<PinholeView> pinholeRow(int count, double spacing) {
    // A negative count gives an empty row; converted directly it would become a huge size.
    std::vector<PinholeView> views(static_cast<std::size_t>(std::max(0, count)));
    for (std::size_t k = 0; k < views.size(); ++k) {
        // The matrix maps world to camera, so a camera at +x needs a negative shift: spacing 0.1
        // and k = 2 give -0.2.
        views[k].worldToCamera = translationMatrix(-spacing * static_cast<double>(k), 0.0, 0.0);
    }
    return views;
}

PixelToRay pinholeRay(const PinholeView &view) {
    // Copies the intrinsics, so the function may outlive the view. The view's pose is not included
    // and must be passed separately. The ray has z = 1 rather than unit length: with the default
    // view, pixel (259.5, 119.5) gives (0.5, 0, 1).
    return [fx = view.fx, fy = view.fy, cx = view.cx, cy = view.cy](const Eigen::Vector2d &pixel,
                                                                     Eigen::Vector3d &ray) {
        ray = Eigen::Vector3d((pixel.x() - cx) / fx, (pixel.y() - cy) / fy, 1.0);
        return true;
    };
}

TexturedPlane makePlaneScene(std::uint32_t seed, double depth, int textureWidth,
                             int textureHeight, double texelSize) {
    // Texel (0, 0) lies on the world z axis. At the default sizes the texture covers 8 x 6 m
    // before it repeats.
    return makePlane(Eigen::Vector3d(0.0, 0.0, depth), Eigen::Vector3d::UnitZ(), texelSize,
                     std::make_shared<Texture>(
                         makeNoiseTexture(textureWidth, textureHeight, 1.5, seed)));
}

cv::Mat renderPlaneScene(const TexturedPlane &plane, const PinholeView &view) {
    // One ray per pixel, as a pinhole camera samples; the matrix shares the
    // bitmap's reference-counted pixels.
    return renderPlane(view.width, view.height, pinholeRay(view), view.worldToCamera.inverse(),
                       plane, 1)
        ->asMat();
}

// Lifts the pixel to a point on the plane, moves it into the second camera and projects it. For
// default views 0.1 m apart and a plane at depth 4, the shift is 200 * 0.1 / 4 = 5 pixels: x =
// 159.5 becomes 154.5. The result may lie outside the image of `to`, so callers that read pixels
// must check the bounds. out is written only on success.
bool transferPixel(const TexturedPlane &plane, const PinholeView &from, const PinholeView &to,
                   const Eigen::Vector2d &pixel, Eigen::Vector2d &out) {
    Eigen::Vector3d point;
    const Eigen::Matrix4d fromToWorld = from.worldToCamera.inverse();
    if (!planePoint(plane, pinholeRay(from), fromToWorld, pixel, point)) return false;
    const Eigen::Vector3d camera = (to.worldToCamera * fromToWorld * point.homogeneous()).head<3>();
    // Also keeps the projection below from dividing by zero.
    if (camera.z() <= 0.0) return false;
    out = Eigen::Vector2d(to.fx * camera.x() / camera.z() + to.cx,
                          to.fy * camera.y() / camera.z() + to.cy);
    return true;
}

PlaneStereoPair renderPlaneStereoPair(const TexturedPlane &plane, const PinholeView &first,
                                      const Eigen::Matrix4d &firstToSecond) {
    PlaneStereoPair pair;
    pair.views[0] = first;
    pair.views[1] = first;
    // Read from right to left: world to first camera, then first to second. Both views share the
    // intrinsics and image size of `first`.
    pair.views[1].worldToCamera = firstToSecond * first.worldToCamera;
    for (int k = 0; k < 2; ++k) pair.images[k] = renderPlaneScene(plane, pair.views[k]);
    return pair;
}

} // namespace test
