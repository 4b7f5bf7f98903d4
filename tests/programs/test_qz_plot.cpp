// qz --analyze --plot: the SVG pictures are well-formed XML with an <svg>
// root, they hold the figures (checked against the model's costs computed
// here), and a failure leaves no picture behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "corpus.h"
#include "qz.h"
#include "scratch.h"
#include "transform/bwt.h"

namespace {

using namespace scratch;

#define SKIP_UNDER_EMULATOR() \
    if (QZ_RUNNER[0]) GTEST_SKIP() << "threads do not start under the emulator"

Outcome run_qz(const Scratch& s, const std::string& args) { return s.run_program(program_path(QZ_PATH), args, ""); }

// 20000 bytes of text: five windows of 4096 in one block.
Bytes text() {
    Bytes one = corpus::english(), out;
    while (out.size() < 20000) out.insert(out.end(), one.begin(), one.end());
    out.resize(20000);
    return out;
}

std::string read_text(const Scratch& s, const std::string& name) {
    Bytes b = s.read(name);
    return std::string(b.begin(), b.end());
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A small XML check: every tag closed in order, one root, and its name.
std::string xml_root(const std::string& xml) {
    std::vector<std::string> open;
    std::string root;
    size_t roots = 0;
    for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        size_t end = xml.find('>', at);
        if (end == std::string::npos) return "unclosed <";
        std::string tag = xml.substr(at + 1, end - at - 1);
        if (tag[0] == '?') continue;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) return "</" + tag + "> out of order";
            open.pop_back();
            continue;
        }
        std::string name = tag.substr(0, tag.find_first_of(" \n/"));
        if (open.empty() && roots++ == 0) root = name;
        if (tag.back() != '/') open.push_back(name);
    }
    if (!open.empty()) return "<" + open.back() + "> not closed";
    return roots == 1 ? root : "several roots";
}

struct Line {
    std::vector<std::pair<double, double>> points;
};

// The named polyline's points, taken back to figures through its panel's
// mapping (data-x, data-y: pixel = a + b * value).
Line series(const std::string& svg, const std::string& name) {
    std::smatch m;
    std::string quoted = std::regex_replace(name, std::regex("[+.]"), "\\$&");
    std::regex line(
        "<g class=\"panel\" data-x=\"(\\S+) (\\S+)\" data-y=\"(\\S+) (\\S+)\">\\n(?:<[^g][^\\n]*\\n)*?"
        "<polyline class=\"series\" data-name=\"" +
        quoted + "\"[^>]* points=\"([^\"]*)\"");
    Line out;
    if (!std::regex_search(svg, m, line)) return out;
    double ox = std::stod(m[1]), sx = std::stod(m[2]), oy = std::stod(m[3]), sy = std::stod(m[4]);
    std::string points = m[5];
    std::regex point("(-?[0-9.]+),(-?[0-9.]+)");
    for (auto it = std::sregex_iterator(points.begin(), points.end(), point); it != std::sregex_iterator(); ++it)
        out.points.push_back({(std::stod((*it)[1]) - ox) / sx, (std::stod((*it)[2]) - oy) / sy});
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The transform of a block, as the compressor makes it.
Bytes transform(const Bytes& block) {
    Bytes out(block.size());
    std::vector<int32_t> work(block.size());
    EXPECT_NE(bwt_forward(block.data(), out.data(), uint32_t(block.size()), work.data()), BWT_FORWARD_FAILED);
    return out;
}

TEST(QzPlot, PicturesAreWellFormedAndHoldTheFigures) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    Bytes data = text();
    s.write("a.txt", data);
    s.sh("mkdir out");
    Outcome o = run_qz(s, "--analyze --plot out a.txt");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("What the gap model buys"), std::string::npos) << "the table is still printed";
    std::map<std::string, std::string> svg;
    for (const char* kind : {"cost", "gaps", "split"}) {
        std::string name = std::string("out/a.txt.") + kind + ".svg";
        svg[kind] = read_text(s, name);
        EXPECT_EQ(xml_root(svg[kind]), "svg") << name;
        EXPECT_NE(svg[kind].find("a.txt: "), std::string::npos) << name << ": the title names the file";
    }
    EXPECT_EQ(files_in(s.path("out")).size(), 3u);

    // The cost along the file: a point a window, the first at the first
    // window's bits per byte, the model's from its own costs and the
    // adaptive back end's from its ranks.
    Bytes t = transform(data);
    std::vector<double> bits(t.size()), adaptive(t.size());
    ASSERT_EQ(qz_position_costs(t.data(), t.size(), bits.data()), QZ_OK);
    Bytes ranks(t.size());
    move_to_front(t.data(), t.size(), ranks.data());
    adaptive_order0_bits(ranks.data(), ranks.size(), adaptive.data());
    double first_model = 0, first_adaptive = 0, last_model = 0;
    for (size_t k = 0; k < 4096; k++) first_model += bits[k] / 4096, first_adaptive += adaptive[k] / 4096;
    for (size_t k = 16384; k < 20000; k++) last_model += bits[k] / (20000 - 16384);
    Line model = series(svg["cost"], "gap model"), back_end = series(svg["cost"], "move-to-front + adaptive order-0");
    ASSERT_EQ(model.points.size(), 5u);
    ASSERT_EQ(back_end.points.size(), 5u);
    EXPECT_NEAR(model.points[0].first, 2048, 1);
    EXPECT_NEAR(model.points[0].second, first_model, 1e-3);
    EXPECT_NEAR(back_end.points[0].second, first_adaptive, 1e-3);
    EXPECT_NEAR(model.points[4].first, 16384 + (20000 - 16384) / 2.0, 1);
    EXPECT_NEAR(model.points[4].second, last_model, 1e-3) << "the last window is shorter";
    EXPECT_EQ(count_of(svg["cost"], "class=\"block\""), 0u);

    // The gap histogram: gap 0 first, its hazard the share of all gaps.
    std::vector<uint64_t> gaps(t.size());
    int64_t last[256];
    std::fill(last, last + 256, int64_t(-1));
    uint64_t total = 0;
    for (size_t k = 0; k < t.size(); k++) {
        if (last[t[k]] >= 0) gaps[k - size_t(last[t[k]]) - 1]++, total++;
        last[t[k]] = int64_t(k);
    }
    Line counts = series(svg["gaps"], "count"), hazard = series(svg["gaps"], "hazard");
    ASSERT_FALSE(counts.points.empty());
    ASSERT_FALSE(hazard.points.empty());
    EXPECT_NEAR(counts.points[0].first, 0, 1e-4) << "x is log10(gap + 1)";
    EXPECT_NEAR(std::pow(10.0, counts.points[0].second), double(gaps[0]), double(gaps[0]) * 1e-3);
    EXPECT_NEAR(std::pow(10.0, hazard.points[0].second), double(gaps[0]) / double(total), 1e-3);
    // The next gap that came, and the gaps of it or more.
    size_t next = size_t(std::lround(std::pow(10.0, hazard.points[1].first))) - 1;
    ASSERT_LT(next, 32u) << "gaps below 32 are not binned";
    for (size_t g = 1; g < next; g++) EXPECT_EQ(gaps[g], 0u) << "gap " << g << " came and has no point";
    uint64_t left = total - gaps[0];
    EXPECT_NEAR(std::pow(10.0, hazard.points[1].second), double(gaps[next]) / double(left), 1e-4);

    // The split: two bars a gap class that came.
    size_t classes = 1;  // the first occurrences
    for (unsigned k = 1; k < GAP_CLASSES; k++) {
        uint64_t in = 0;
        for (size_t g = gap_class_low(k); g <= gap_class_high(k) && g < gaps.size(); g++) in += gaps[g];
        classes += in > 0;
    }
    EXPECT_EQ(count_of(svg["split"], "<rect x=") - 4, 2 * classes) << "less the frame and the legend's three";
}

// Blocks cut the windows: each block starts a window, and its start is
// marked.
TEST(QzPlot, BlockBoundariesCutTheWindows) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("a", text());
    s.sh("mkdir out");
    Outcome o = run_qz(s, "-B 8K --analyze --json --plot out a");
    ASSERT_EQ(o.status, 0) << o.err;
    std::string cost = read_text(s, "out/a.cost.svg");
    Line model = series(cost, "gap model");
    ASSERT_EQ(model.points.size(), 5u) << "blocks of 8192, 8192 and 3616";
    EXPECT_NEAR(model.points[2].first, 8192 + 2048, 1);
    EXPECT_NEAR(model.points[4].first, 16384 + 3616 / 2.0, 1);
    EXPECT_EQ(count_of(cost, "class=\"block\""), 2u);
}

// Where xmllint is installed, it reads every picture as XML.
TEST(QzPlot, XmllintReadsThePictures) {
    SKIP_UNDER_EMULATOR();
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
    Scratch s;
    s.write("a b&c.txt", text());
    s.sh("mkdir out");
    ASSERT_EQ(run_qz(s, "--analyze --plot out 'a b&c.txt'").status, 0);
    for (const char* kind : {"cost", "gaps", "split"})
        s.sh(std::string("xmllint --noout 'out/a b&c.txt.") + kind + ".svg'");
}

// A FILE that cannot be read or measured, or a DIR that is not one: the
// message, status 1, and no picture, not even a temporary one.
TEST(QzPlot, FailuresLeaveNoPicture) {
    SKIP_UNDER_EMULATOR();
    Scratch s;
    s.write("a", text());
    s.sh("mkdir out && touch plain && '" + program_path(QZ_PATH) + "' -c a | head -c 200 > bad.qz");
    const struct {
        const char* args;
        int status;
        const char* message;
    } cases[] = {
        {"--analyze --plot out missing", 1, "qz: missing: "},    {"--analyze --plot out bad.qz", 1, "qz: bad.qz: "},
        {"--analyze --plot nowhere a", 1, "qz: nowhere: "},      {"--analyze --plot plain a", 1, "qz: plain: "},
        {"--plot out a", 2, "qz: --plot goes with --analyze\n"},
    };
    for (const auto& c : cases) {
        Outcome o = run_qz(s, c.args);
        EXPECT_EQ(o.status, c.status) << c.args;
        EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << c.args << ": " << o.err;
        EXPECT_EQ(count_of(o.err, "\n"), c.status == 2 ? 2u : 1u) << c.args << ": " << o.err;
        EXPECT_EQ(files_in(s.path("out")).size(), 0u) << c.args;
    }
    EXPECT_FALSE(s.exists("nowhere"));
}

}  // namespace
