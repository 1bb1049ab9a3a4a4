// Writes a synthetic PTX file: a closed room (8 m x 6 m x 3 m) scanned from
// two positions, so the converter can be tried and measured without any
// downloaded data. Each scan is a full sphere of rows x columns directions;
// the directions below the tripod return no point, as real scanners do.
// With --spheres the room holds seven reference spheres and each scan is
// written in its own scanner frame, turned about the vertical, with no
// placement in its header: the scans then have to be registered, and the
// poses printed on standard output are the truth to check the result by.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;
const double kRoom[3] = {8.0, 6.0, 3.0};
// Polar angles beyond this (measured from straight up) hit the tripod.
const double kTripodPolar = 160.0 * kPi / 180.0;

struct Hit
{
    double t;
    int face; // 0,1 x walls, 2,3 y walls, 4 floor, 5 ceiling, 6 a sphere
};

// Reference spheres of 145 mm diameter, the size the feature search looks for
// by default, within 3 m of both stations, so that each scan sees each one
// large enough and none hides another; placed without symmetry so that only
// one pairing of the two scans' spheres fits.
const double kSphereRadius = 0.0725;
const double kSpheres[7][3] = {{4.0, 3.0, 2.2}, {3.3, 3.9, 1.0}, {4.6, 2.1, 1.2}, {3.8, 2.6, 0.6},
                               {4.1, 3.3, 0.7}, {4.5, 3.2, 1.7}, {3.2, 3.0, 1.8}};

// Distance from p along unit direction d to the first wall of the room.
Hit castRay(const double p[3], const double d[3])
{
    Hit best{std::numeric_limits<double>::max(), -1};
    for (int axis = 0; axis < 3; ++axis) {
        if (std::fabs(d[axis]) < 1e-12)
            continue;
        const double wall = d[axis] > 0 ? kRoom[axis] : 0.0;
        const double t = (wall - p[axis]) / d[axis];
        if (t > 0 && t < best.t)
            best = {t, axis * 2 + (d[axis] > 0 ? 1 : 0)};
    }
    return best;
}

// The nearer of the room's wall and the first sphere hit along d.
Hit castRay(const double p[3], const double d[3], bool spheres)
{
    Hit best = castRay(p, d);
    if (!spheres)
        return best;
    for (const auto &c : kSpheres) {
        const double o[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        const double b = o[0] * d[0] + o[1] * d[1] + o[2] * d[2];
        const double disc =
            b * b - (o[0] * o[0] + o[1] * o[1] + o[2] * o[2]) + kSphereRadius * kSphereRadius;
        if (disc < 0)
            continue;
        const double t = -b - std::sqrt(disc);
        if (t > 0 && t < best.t)
            best = {t, 6};
    }
    return best;
}

void colourOf(int face, const double q[3], int rgb[3], double &intensity)
{
    if (face == 6) {
        rgb[0] = rgb[1] = rgb[2] = 250;
        intensity = 0.9;
        return;
    }
    static const int palette[6][3] = {{200, 180, 160}, {170, 190, 210}, {220, 210, 190},
                                      {150, 170, 150}, {120, 100, 80},  {240, 240, 235}};
    // A chequer on every surface gives the previews and layouts some texture.
    const int cells = int(std::floor(q[0] * 2) + std::floor(q[1] * 2) + std::floor(q[2] * 2));
    const double shade = (cells & 1) ? 0.85 : 1.0;
    for (int k = 0; k < 3; ++k)
        rgb[k] = int(palette[face][k] * shade);
    intensity = (0.35 + 0.1 * face) * shade;
}

// A scan position: where the scanner stood and how far it was turned about
// the vertical (radians, counter-clockwise seen from above).
struct Station
{
    double pos[3];
    double yaw;
};

// With placed, the header carries the station and the points are written
// along the room's axes; without, the header is the identity and the points
// are in the turned scanner's own frame.
bool writeScan(FILE *f, const Station &s, int rows, int cols, bool placed, bool spheres)
{
    const double *pos = s.pos;
    const double o[3] = {placed ? pos[0] : 0.0, placed ? pos[1] : 0.0, placed ? pos[2] : 0.0};
    std::fprintf(f, "%d\n%d\n", cols, rows);
    std::fprintf(f, "%.6f %.6f %.6f\n", o[0], o[1], o[2]);
    std::fprintf(f, "1 0 0\n0 1 0\n0 0 1\n");
    // The transform is stored for row vectors: the translation is the last row.
    std::fprintf(f, "1 0 0 0\n0 1 0 0\n0 0 1 0\n%.6f %.6f %.6f 1\n", o[0], o[1], o[2]);
    const double cy = std::cos(placed ? 0.0 : s.yaw), sy = std::sin(placed ? 0.0 : s.yaw);
    std::string line;
    char buf[160];
    for (int c = 0; c < cols; ++c) {
        const double az = 2.0 * kPi * (c + 0.5) / cols;
        line.clear();
        for (int r = 0; r < rows; ++r) {
            const double polar = kPi * (r + 0.5) / rows;
            if (polar > kTripodPolar) {
                line += "0 0 0 0.5 0 0 0\n";
                continue;
            }
            // The direction in the scanner's frame and, turned, in the room.
            const double d[3] = {std::sin(polar) * std::cos(az), std::sin(polar) * std::sin(az),
                                 std::cos(polar)};
            const double dw[3] = {cy * d[0] - sy * d[1], sy * d[0] + cy * d[1], d[2]};
            const Hit h = castRay(pos, dw, spheres);
            // Range noise of a few millimetres, as a real scanner has; without
            // it the walls compress far better than any real scan would.
            std::uint32_t seed = std::uint32_t(c) * 2654435761u ^ std::uint32_t(r) * 40503u;
            seed ^= seed >> 13;
            seed *= 0x5bd1e995u;
            seed ^= seed >> 15;
            const double t = h.t + (double(seed & 0xffff) / 65535.0 - 0.5) * 0.003;
            const double local[3] = {d[0] * t, d[1] * t, d[2] * t};
            const double world[3] = {pos[0] + dw[0] * t, pos[1] + dw[1] * t, pos[2] + dw[2] * t};
            int rgb[3];
            double intensity = 0;
            colourOf(h.face, world, rgb, intensity);
            std::snprintf(buf, sizeof buf, "%.4f %.4f %.4f %.4f %d %d %d\n", local[0], local[1],
                          local[2], intensity, rgb[0], rgb[1], rgb[2]);
            line += buf;
        }
        if (std::fwrite(line.data(), 1, line.size(), f) != line.size())
            return false;
    }
    return true;
}

bool parseCount(const char *text, int max, int &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < 2 || v > max)
        return false;
    out = int(v);
    return true;
}

const char kUsage[] = "usage: makesampleptx [--spheres] OUTPUT.ptx [ROWS COLS]\n"
                      "  ROWS 2..100000, COLS 2..200000 per scan (default 200 400)\n"
                      "  --spheres: seven reference spheres in the room, scans unplaced;\n"
                      "             prints each scan's true position (m) and turn (degrees)\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

bool isHelp(const char *arg)
{
    return !std::strcmp(arg, "--help") || !std::strcmp(arg, "-h") || !std::strcmp(arg, "-?");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && isHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool spheres = argc > 1 && !std::strcmp(argv[1], "--spheres");
    if (spheres) {
        --argc;
        ++argv;
    }
    // An option is never a file name: "-x" is a typing error, not a request
    // for a 6 MB file of that name ("./-x" still names one).
    if ((argc != 2 && argc != 4) || argv[1][0] == '-')
        return usage();
    int rows = 200, cols = 400;
    if (argc == 4 && (!parseCount(argv[2], 100000, rows) || !parseCount(argv[3], 200000, cols)))
        return usage();

    // Written under a temporary name so an interrupted run leaves no half sample.
    const std::string target = argv[1];
    const std::string tmp = target + ".part";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "makesampleptx: cannot write %s: %s\n", tmp.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const Station stations[2] = {{{2.0, 2.0, 1.5}, 0.0}, {{6.0, 4.0, 1.6}, 35.0 * kPi / 180.0}};
    bool ok = true;
    for (const Station &s : stations)
        ok = ok && writeScan(f, s, rows, cols, !spheres, spheres);
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), target.c_str()) != 0) {
        std::fprintf(stderr, "makesampleptx: writing %s failed\n", target.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    std::printf("%s: 2 scans of %d x %d points\n", target.c_str(), rows, cols);
    if (spheres)
        for (int k = 0; k < 2; ++k)
            std::printf("scan %d at %.4f %.4f %.4f turned %.4f\n", k + 1, stations[k].pos[0],
                        stations[k].pos[1], stations[k].pos[2], stations[k].yaw * 180.0 / kPi);
    return 0;
}
