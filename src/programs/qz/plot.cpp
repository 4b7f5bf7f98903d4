// The pictures of qz --analyze --plot. See plot.h.
//
// A picture holds panels, each a frame with its two axes. Each panel's
// group says how its data map onto the picture: data-x="a b" puts x at
// pixel a + b * x (b * log10 x on a log axis), data-y the same for y, so
// that a reader can take the figures back from the points.
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "programs/file_io.h"
#include "programs/temp_file.h"

namespace {

std::string num(double x, unsigned places = 3) { return fixed_point(x, places); }

// Text for XML: markup escaped, bytes outside printable ASCII as '?'.
std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c < 0x20 || c > 0x7e)
            out += '?';
        else
            out += char(c);
    }
    return out;
}

// A tick's label: 15000 as "15k", 2^20 as "1.049M", a power of ten below
// 0.01 as "1e-3", other values as they are.
std::string tick_label(double v) {
    const char* suffix = "";
    double a = std::fabs(v);
    if (a > 0 && a < 0.01) return "1e" + std::to_string(int(std::lround(std::log10(a))));
    if (a >= 1e9)
        v /= 1e9, suffix = "G";
    else if (a >= 1e6)
        v /= 1e6, suffix = "M";
    else if (a >= 1e4)
        v /= 1e3, suffix = "k";
    std::string text = num(v, 3);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text + suffix;
}

struct Axis {
    double low, high;
    bool log;
    std::string label;
    bool numbered = true;  // ticks with their values; false for categories
    // Where v falls, 0 at low and 1 at high.
    double place(double v) const { return log ? std::log10(v) : v; }
};

// Ticks of an axis: powers of ten on a log axis, else steps of 1, 2 or 5
// times a power of ten, about six of them.
std::vector<double> ticks(const Axis& a) {
    std::vector<double> out;
    if (a.log) {
        for (double p = std::floor(std::log10(a.low)); p <= std::log10(a.high) + 1e-9; p++)
            if (p >= std::log10(a.low) - 1e-9) out.push_back(std::pow(10.0, p));
        return out;
    }
    double span = a.high - a.low;
    if (span <= 0) return {a.low};
    double step = std::pow(10.0, std::floor(std::log10(span / 6)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (span / (step * m) <= 7) {
            step *= m;
            break;
        }
    for (double v = std::ceil(a.low / step) * step; v <= a.high + step * 1e-9; v += step) out.push_back(v);
    return out;
}

struct Series {
    std::string name, colour;
};

class Picture {
  public:
    Picture(int width, int height, const std::string& title) {
        out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
               std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
               std::to_string(width) + " " + std::to_string(height) +
               "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" "
               "fill=\"white\"/>\n<text x=\"" +
               std::to_string(width / 2) + "\" y=\"22\" text-anchor=\"middle\" font-size=\"15\">" + escaped(title) +
               "</text>\n";
    }

    // A frame at (x, y) of w by h pixels with its axes; the data drawn next
    // go into it, until end_panel.
    void panel(double x, double y, double w, double h, const Axis& ax, const Axis& ay) {
        x_ = ax, y_ = ay, fx_ = x, fy_ = y, fw_ = w, fh_ = h;
        out_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
                "\" fill=\"none\" stroke=\"black\"/>\n";
        for (double t : ax.numbered ? ticks(ax) : std::vector<double>{}) {
            double px = x + w * frac(ax, t);
            out_ += line(px, y + h, px, y + h + 5, "black") + text(px, y + h + 18, "middle", tick_label(t));
        }
        for (double t : ticks(ay)) {
            double py = y + h - h * frac(ay, t);
            out_ += line(x - 5, py, x, py, "black") + text(x - 8, py + 4, "end", tick_label(t));
        }
        out_ += text(x + w / 2, y + h + 36, "middle", ax.label);
        out_ += "<text transform=\"translate(" + num(x - 52) + " " + num(y + h / 2) +
                ") rotate(-90)\" text-anchor=\"middle\">" + escaped(ay.label) + "</text>\n";
        // Data coordinates onto the frame.
        sx_ = w / (ax.place(ax.high) - ax.place(ax.low)), sy_ = -h / (ay.place(ay.high) - ay.place(ay.low));
        ox_ = x - sx_ * ax.place(ax.low), oy_ = y + h - sy_ * ay.place(ay.low);
        out_ += "<g class=\"panel\" data-x=\"" + num(ox_, 6) + " " + num(sx_, 9) + "\" data-y=\"" + num(oy_, 6) + " " +
                num(sy_, 9) + "\">\n";
    }
    void end_panel() { out_ += "</g>\n"; }

    // A line through the points.
    void polyline(const std::vector<double>& xs, const std::vector<double>& ys, const Series& s) {
        out_ += "<polyline class=\"series\" data-name=\"" + escaped(s.name) + "\" fill=\"none\" stroke=\"" + s.colour +
                "\" stroke-width=\"1.5\" points=\"";
        for (size_t k = 0; k < xs.size(); k++) out_ += (k ? " " : "") + num(px(xs[k])) + "," + num(py(ys[k]));
        out_ += "\"/>\n";
    }

    // A bar from the axis's low end up to y, between x0 and x1.
    void bar(double x0, double x1, double y, const std::string& colour) {
        out_ += "<rect x=\"" + num(px(x0)) + "\" y=\"" + num(py(y)) + "\" width=\"" + num(px(x1) - px(x0)) +
                "\" height=\"" + num(py(y_.low) - py(y)) + "\" fill=\"" + colour + "\"/>\n";
    }

    // A vertical line across the frame at x, of class `what`.
    void vline(double x, const char* what, const char* colour, bool dashed) {
        out_ +=
            "<line class=\"" + std::string(what) + "\"" + line(px(x), fy_, px(x), fy_ + fh_, colour, dashed).substr(5);
    }

    // Text under the frame's x axis ticks, at data x (for bars).
    void x_label(double x, const std::string& label) { out_ += text(px(x), fy_ + fh_ + 18, "middle", label); }

    // The series' names in the frame's top right corner.
    void legend(const std::vector<Series>& entries) {
        double x = fx_ + fw_ - 290, y = fy_ + 10;
        out_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"280\" height=\"" +
                num(8 + 18.0 * double(entries.size())) + "\" fill=\"white\" stroke=\"#999\"/>\n";
        for (size_t k = 0; k < entries.size(); k++) {
            double ly = y + 16 + 18.0 * double(k);
            out_ += "<rect x=\"" + num(x + 8) + "\" y=\"" + num(ly - 8) + "\" width=\"18\" height=\"8\" fill=\"" +
                    entries[k].colour + "\"/>\n" + text(x + 32, ly, "start", entries[k].name);
        }
    }

    std::string finish() { return out_ + "</svg>\n"; }

  private:
    static double frac(const Axis& a, double v) {
        return (a.place(v) - a.place(a.low)) / (a.place(a.high) - a.place(a.low));
    }
    double px(double x) const { return ox_ + sx_ * x_.place(x); }
    double py(double y) const { return oy_ + sy_ * y_.place(y); }
    static std::string line(double x0, double y0, double x1, double y1, const char* colour, bool dashed = false) {
        return "<line x1=\"" + num(x0) + "\" y1=\"" + num(y0) + "\" x2=\"" + num(x1) + "\" y2=\"" + num(y1) +
               "\" stroke=\"" + colour + "\"" + (dashed ? " stroke-dasharray=\"3 3\"" : "") + "/>\n";
    }
    static std::string text(double x, double y, const char* anchor, const std::string& s) {
        return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\">" + escaped(s) +
               "</text>\n";
    }
    std::string out_;
    Axis x_{}, y_{};
    double fx_ = 0, fy_ = 0, fw_ = 0, fh_ = 0;
    double ox_ = 0, sx_ = 1, oy_ = 0, sy_ = 1;
};

const Series MODEL = {"gap model", "#1f77b4"};
const Series ADAPTIVE = {"move-to-front + adaptive order-0", "#d62728"};

// Where each block starts in the file's transforms, and where they end.
std::vector<uint64_t> block_starts(const file_figures& f) {
    std::vector<uint64_t> starts{0};
    for (const block_figures& b : f.blocks) starts.push_back(starts.back() + b.positions);
    return starts;
}

// Gaps counted in bins along a log axis: each gap alone up to 32, then
// bins an eighth of their start wide. Each bin gives its gap + 1 (the
// middle on the log axis), its count per gap and its hazard per gap.
struct gap_bins {
    std::vector<double> x, count, hazard;
};

gap_bins bin_gaps(const std::vector<uint64_t>& counts) {
    gap_bins out;
    double left = 0;
    for (uint64_t c : counts) left += double(c);
    for (size_t a = 0; a < counts.size();) {
        size_t b = std::min(counts.size(), a + std::max<size_t>(1, a < 32 ? 1 : a / 8));
        double c = 0;
        for (size_t g = a; g < b; g++) c += double(counts[g]);
        if (c > 0) {
            double per_gap = c / double(b - a);
            out.x.push_back(std::sqrt(double(a + 1) * double(b)));
            out.count.push_back(per_gap);
            out.hazard.push_back(per_gap / left);
        }
        left -= c;
        a = b;
    }
    return out;
}

// A log axis from the power of ten at or below the least value to the one
// at or above the greatest.
Axis log_axis(const std::vector<double>& v, const std::string& label) {
    if (v.empty()) return {1, 10, true, label};
    auto [low, high] = std::minmax_element(v.begin(), v.end());
    double lo = std::pow(10.0, std::floor(std::log10(*low))), hi = std::pow(10.0, std::ceil(std::log10(*high)));
    return {lo, hi > lo ? hi : lo * 10, true, label};
}

// A class's smallest gap, short: 1024 as "1Ki".
std::string class_label(unsigned k) {
    if (k == GAP_FIRST) return "first";
    uint32_t low = gap_class_low(k);
    if (low >= (1u << 20)) return std::to_string(low >> 20) + "Mi";
    if (low >= 1024) return std::to_string(low >> 10) + "Ki";
    return std::to_string(low);
}

}  // namespace

std::string cost_svg(const file_figures& f, const std::string& title) {
    std::vector<uint64_t> starts = block_starts(f);
    std::vector<double> xs, model, adaptive;
    for (size_t k = 0; k < f.series.size(); k++) {
        const block_series& s = f.series[k];
        for (size_t w = 0; w < s.model_bits.size(); w++) {
            uint64_t at = uint64_t(w) * f.window;
            double length = double(std::min<uint64_t>(f.window, f.blocks[k].positions - at));
            xs.push_back(double(starts[k] + at) + length / 2);
            model.push_back(s.model_bits[w] / length);
            adaptive.push_back(s.mtf_adaptive_bits[w] / length);
        }
    }
    double top = 1;
    for (double y : model) top = std::max(top, y);
    for (double y : adaptive) top = std::max(top, y);
    Axis ax{0, double(std::max<uint64_t>(starts.back(), 1)), false, "position in the transforms (bytes)"};
    Axis ay{0, top * 1.1, false, "bits per byte, windows of " + std::to_string(f.window) + " positions"};
    Picture p(900, 480, title + ": the cost along the file");
    p.panel(70, 40, 800, 380, ax, ay);
    for (size_t k = 0; k < f.series.size(); k++) {
        uint64_t at = starts[k];
        if (k > 0) p.vline(double(at), "block", "#555", false);
        const std::vector<uint32_t>& lengths = f.series[k].segment_lengths;
        for (size_t g = 0; g + 1 < lengths.size(); g++) p.vline(double(at += lengths[g]), "segment", "#bbb", true);
    }
    p.polyline(xs, model, MODEL);
    p.polyline(xs, adaptive, ADAPTIVE);
    p.end_panel();
    p.legend({MODEL, ADAPTIVE, {"block boundary (solid), segment (dashed)", "#888"}});
    return p.finish();
}

std::string gaps_svg(const file_figures& f, const std::string& title) {
    std::vector<uint64_t> counts;
    for (const block_series& s : f.series) {
        if (counts.size() < s.gap_counts.size()) counts.resize(s.gap_counts.size());
        for (size_t g = 0; g < s.gap_counts.size(); g++) counts[g] += s.gap_counts[g];
    }
    gap_bins bins = bin_gaps(counts);
    Axis ax = log_axis(bins.x, "gap + 1 (positions since the value last came)");
    if (!bins.x.empty()) ax.high = std::max(ax.high, ax.low * 10);
    Picture p(900, 760, title + ": gaps of the whole file's transforms");
    p.panel(80, 40, 790, 300, ax, log_axis(bins.count, "gaps of each length"));
    p.polyline(bins.x, bins.count, {"count", "#1f77b4"});
    p.end_panel();
    p.panel(80, 410, 790, 300, ax, log_axis(bins.hazard, "hazard: gaps of g / gaps of g or more"));
    p.polyline(bins.x, bins.hazard, {"hazard", "#2ca02c"});
    p.end_panel();
    return p.finish();
}

std::string split_svg(const file_figures& f, const std::string& title) {
    std::vector<unsigned> classes;
    double top = 1;
    for (unsigned k = 0; k < GAP_CLASSES; k++) {
        const cost_share& c = f.whole.by_gap[k];
        if (!c.positions) continue;
        classes.push_back(k);
        top = std::max({top, c.bits / 8, c.mtf_adaptive_bits / 8});
    }
    Axis ax{0, double(std::max<size_t>(classes.size(), 1)), false,
            "gap class, by its smallest gap (class of g: g to 2g - 1)", false};
    Picture p(1000, 480, title + ": the cost by gap class");
    p.panel(80, 40, 890, 380, ax, {0, top * 1.1, false, "bytes"});
    for (size_t i = 0; i < classes.size(); i++) {
        const cost_share& c = f.whole.by_gap[classes[i]];
        p.bar(double(i) + 0.1, double(i) + 0.48, c.bits / 8, MODEL.colour);
        p.bar(double(i) + 0.52, double(i) + 0.9, c.mtf_adaptive_bits / 8, ADAPTIVE.colour);
    }
    p.end_panel();
    for (size_t i = 0; i < classes.size(); i++) p.x_label(double(i) + 0.5, class_label(classes[i]));
    p.legend({MODEL, ADAPTIVE});
    return p.finish();
}

bool write_plots(const file_figures& f, const char* path, const char* name, const char* dir) {
    const char* slash = std::strrchr(path, '/');
    std::string base = std::strcmp(path, "-") == 0 ? "stdin" : slash ? slash + 1 : path;
    const struct {
        const char* suffix;
        std::string (*draw)(const file_figures&, const std::string&);
    } pictures[] = {{".cost.svg", cost_svg}, {".gaps.svg", gaps_svg}, {".split.svg", split_svg}};
    for (const auto& picture : pictures) {
        std::string target = std::string(dir) + "/" + base + picture.suffix;
        std::string svg = picture.draw(f, name);
        TempFile temp;
        if (!write_temp_file(target.c_str(), svg.data(), svg.size(), &temp) || !place_temp(&temp, true)) return false;
    }
    return true;
}
