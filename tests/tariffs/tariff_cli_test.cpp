// The tariff commands of qztctl end to end: tariff compile/show/explain,
// fee table and fee plot (its SVG read back with libxml2).
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// Runs the qztctl program through the shell and checks its exit code, its output and the files it
// writes. Each test first enters a TempCwd, because qztctl() leaves stderr.txt in the current
// folder and the tests write their own tariffs there. Arguments are quoted one by one, stdout
// comes back through a pipe, and the result is compared as text or, for plots, parsed as XML and
// counted with XPath. Tests share only the sample tariffs, which they read by path.
struct ToolRun {
    // Stays -1 when the shell could not be started or did not exit normally, so it matches no
    // expected code.
    int exit = -1;
    std::string out;
    std::string err;
};

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A file that cannot be opened gives "", the same as an empty one.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs qztctl (offline commands only: nothing waits on a device) in the
// current folder; stderr goes through a file.
ToolRun qztctl(const std::vector<std::string>& args) {
    // A hung tool is ended after 60 seconds; timeout then exits with 124, which fails the exit
    // checks instead of blocking the test run. The path must also hold from inside the temporary
    // folder.
    std::string command = std::string("timeout 60 ") + QZTCTL_PATH;
    for (const auto& a : args) {
        command += " " + shellQuoted(a);
    }
    // popen pipes stdout alone, so errors take this route and cannot mix with the output under
    // test. Each run overwrites the file.
    command += " 2>stderr.txt";
    ToolRun r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char chunk[4096];
    size_t n = 0;
    // Reads to the end of the output before pclose, since a tool writing more than the pipe holds
    // would otherwise not finish normally.
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) {
        r.out.append(chunk, n);
    }
    int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = readAll("stderr.txt");
    return r;
}

// TARIFF_CASES has to be an absolute path, as the tests have changed folder by the time it is
// used.
std::string caseFile(const std::string& name) {
    return std::string(TARIFF_CASES) + "/" + name + "/tariff.toml";
}

// A fixed start keeps the expected fees and the place of midnight independent of when the tests
// run.
const char kEntry[] = "2024-05-06 10:00:00";

TEST(TariffCli, CompileShowExplain) {
    qzt_test::TempCwd cwd;
    ToolRun compiled = qztctl({"tariff", "compile", caseFile("mode1_hourly")});
    ASSERT_EQ(compiled.exit, 0) << compiled.err;
    // The sample tariff of qztctl fee: 15 free minutes, byte k = 2k, 30 a day, cap 100.
    EXPECT_EQ(compiled.out, "15020406080A0C0E10121416181A1C1E20222426282A2C2E301E006400000000\n");

    // show, then compile the file it printed: the same block, with the byte
    // mode 1 does not read (31) cleared and reported.
    std::string block = compiled.out.substr(0, 62) + "AB";
    // The block keeps the first 62 digits, bytes 0 to 30, and sets byte 31 to AB, which makes 64
    // digits again.
    ToolRun shown = qztctl({"tariff", "show", "--mode", "1", block});
    ASSERT_EQ(shown.exit, 0) << shown.err;
    EXPECT_NE(shown.out.find("byte 31 = AB"), std::string::npos) << shown.out;
    cwd.writeFile("shown.toml", shown.out);
    // The note about byte 31 is part of the saved text, so this also checks that it does not stop
    // the file from compiling.
    ToolRun again = qztctl({"tariff", "compile", "shown.toml"});
    EXPECT_EQ(again.out, compiled.out);

    ToolRun mode3 = qztctl({"tariff", "compile", caseFile("mode3_calendar")});
    ASSERT_EQ(mode3.exit, 0);
    // 134 bytes at two digits each, plus the newline, make 269 characters; the next call cuts the
    // newline off.
    EXPECT_EQ(mode3.out.size(), 2 * 134 + 1u);
    ToolRun shown3 = qztctl({"tariff", "show", "--mode", "3", mode3.out.substr(0, 268)});
    EXPECT_NE(shown3.out.find("holidays = [\"2024-05-08\"]"), std::string::npos) << shown3.out;

    ToolRun words = qztctl({"tariff", "explain", caseFile("mode1_hourly")});
    ASSERT_EQ(words.exit, 0);
    for (const char* phrase : {"first 15 minutes free", "2.00 per started hour",
                               "30.00 per whole day", "at most 100.00"}) {
        EXPECT_NE(words.out.find(phrase), std::string::npos) << phrase << "\n" << words.out;
    }
}

TEST(TariffCli, ErrorsPrintNothingAndExit2) {
    qzt_test::TempCwd cwd;
    // Only three of the mode's fields are given, so the four named below must all be reported.
    cwd.writeFile("bad.toml",
                  "mode = 7\nfree_minutes = 10\nfirst_period = 2\n[format]\nscale = \"units\"\n");
    ToolRun bad = qztctl({"tariff", "compile", "bad.toml"});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_EQ(bad.out, "");
    // Every missing field is named, not only the first.
    for (const char* field : {"first_price", "unit", "unit_price", "grace_minutes"}) {
        EXPECT_NE(bad.err.find(std::string(field) + ": missing"), std::string::npos)
            << field << ": " << bad.err;
    }

    EXPECT_EQ(qztctl({"tariff", "compile", "absent.toml"}).exit, 2);
    // 64 digits are 32 bytes, the length of the mode 1 block above but too short for mode 3.
    EXPECT_EQ(qztctl({"tariff", "show", "--mode", "3", std::string(64, '0')}).exit, 2)
        << "mode 3 needs 134 bytes";
    EXPECT_EQ(qztctl({"tariff", "show", std::string(64, '0')}).exit, 2) << "no --mode";
    EXPECT_EQ(qztctl({"fee", "table", caseFile("mode1_hourly"), "--entry", "soon"}).exit, 2);
    EXPECT_EQ(qztctl({"fee", "plot", caseFile("mode1_hourly"), "--entry", kEntry}).exit, 2)
        << "no --svg";
}

TEST(TariffCli, FeeTable) {
    qzt_test::TempCwd cwd;
    // --until counts hours and --step minutes, so this gives nine rows from 0 to 120. Minute 15 is
    // still free and minute 60 still within the first hour. Minute 75 costs 4.00, so the free
    // minutes are not taken off a longer stay.
    ToolRun table = qztctl({"fee", "table", caseFile("mode1_hourly"), "--entry", kEntry, "--until",
                            "2", "--step", "15"});
    ASSERT_EQ(table.exit, 0) << table.err;
    EXPECT_EQ(table.out,
              "minutes,fee\n0,0.00\n15,0.00\n30,2.00\n45,2.00\n60,2.00\n75,4.00\n90,4.00\n"
              "105,4.00\n120,4.00\n");

    // 255.00 per half hour passes 9999.99 after 20 hours.
    cwd.writeFile("dear.toml",
                  "mode = 7\nfree_minutes = 0\nfirst_period = 1\nfirst_price = 255\nunit = 1\n"
                  "unit_price = 255\ngrace_minutes = 0\n[format]\nscale = \"units\"\n");
    // 600 minutes are 20 units of 255.00, or 5100.00; 1200 minutes would be 10200.00, too much to
    // show. The next step, 1800, lies beyond the 1260 minutes asked for.
    ToolRun dear =
        qztctl({"fee", "table", "dear.toml", "--entry", kEntry, "--until", "21", "--step", "600"});
    ASSERT_EQ(dear.exit, 0) << dear.err;
    EXPECT_EQ(dear.out, "minutes,fee\n0,0.00\n600,5100.00\n1200,overflow\n");
}

// Without --entry, or with "now", the stay starts now, as in the API.
TEST(TariffCli, FeeEntryDefaultsToNow) {
    qzt_test::TempCwd cwd;
    for (const std::vector<std::string>& entry :
         {std::vector<std::string>{}, std::vector<std::string>{"--entry", "now"}}) {
        std::vector<std::string> args = {
            "fee", "table", caseFile("mode1_hourly"), "--until", "1", "--step", "30"};
        args.insert(args.end(), entry.begin(), entry.end());
        ToolRun table = qztctl(args);
        ASSERT_EQ(table.exit, 0) << table.err;
        // rfind from position 0 tests for a prefix. The fee at 30 minutes is left open because the
        // entry time moves with the clock.
        EXPECT_EQ(table.out.rfind("minutes,fee\n0,0.00\n30,", 0), 0u) << table.out;
    }
}

// XPath 1.0 does not apply a default namespace to plain names, so the SVG elements are found only
// through the prefix s registered here. A failed expression gives -1, which cannot pass for a
// count of 0. The document stays with the caller, who frees it.
int countNodes(xmlDocPtr doc, const char* xpath) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(ctx, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
    xmlXPathObjectPtr found = xmlXPathEvalExpression(BAD_CAST xpath, ctx);
    int n = found && found->nodesetval ? found->nodesetval->nodeNr : -1;
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(ctx);
    return n;
}

TEST(TariffCli, FeePlotIsSvgWithOneStepLinePerTariff) {
    qzt_test::TempCwd cwd;
    ToolRun plot =
        qztctl({"fee", "plot", caseFile("mode1_hourly"), caseFile("mode4_clock_walk"),
                caseFile("mode8_slices"), "--entry", kEntry, "--until", "30", "--svg", "out.svg"});
    ASSERT_EQ(plot.exit, 0) << plot.err;
    // XML_PARSE_NONET keeps the parser from fetching anything over the network.
    xmlDocPtr doc = xmlReadFile("out.svg", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << "not well-formed XML";
    EXPECT_EQ(countNodes(doc, "/s:svg"), 1);
    EXPECT_EQ(countNodes(doc, "//s:path[@class='fee-line']"), 3);
    EXPECT_EQ(countNodes(doc,
                         "//s:path[@class='fee-line'][@data-tariff='mode4_clock_walk/"
                         "tariff.toml']"),
              1);
    // Free periods of 15, 10 and 10 minutes; the daily maximums of modes 4
    // and 8 (the caps of 100.00 lie above the fees drawn); one whole day and
    // the midnight 14 hours after the entry.
    EXPECT_EQ(countNodes(doc, "//s:rect[@class='free-period']"), 3);
    EXPECT_EQ(countNodes(doc, "//s:line[@class='limit']"), 2);
    EXPECT_EQ(countNodes(doc, "//s:line[@class='whole-day']"), 1);
    // The second midnight would come 38 hours after the entry, beyond the 30 hours drawn.
    EXPECT_EQ(countNodes(doc, "//s:line[@class='midnight']"), 1);
    EXPECT_GE(countNodes(doc, "//s:text[contains(., 'length of stay')]"), 1);
    xmlFreeDoc(doc);
}

// --svg - writes the picture alone to stdout.
TEST(TariffCli, FeePlotToStdout) {
    qzt_test::TempCwd cwd;
    ToolRun plot = qztctl({"fee", "plot", caseFile("mode1_hourly"), "--svg", "-"});
    ASSERT_EQ(plot.exit, 0) << plot.err;
    // Parses the whole of stdout, so a stray message before or after the picture would make the
    // document malformed and fail the test.
    xmlDocPtr doc = xmlReadMemory(plot.out.data(), static_cast<int>(plot.out.size()), "stdout.svg",
                                  nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << "stdout is not one SVG document: " << plot.out.substr(0, 200);
    EXPECT_EQ(countNodes(doc, "/s:svg"), 1);
    EXPECT_EQ(countNodes(doc, "//s:path[@class='fee-line']"), 1);
    xmlFreeDoc(doc);
    // The folder was empty at the start, so a file of this name could only come from the tool
    // taking - as a file name.
    EXPECT_FALSE(std::ifstream("-").good()) << "a file named - was written";
}

}  // namespace
