// package_test.cpp: the Debian package as a user gets it, unpacked into a scratch root by the
// install_package fixture: its control fields, the files it puts in place, the installed
// quadrel, its manual page (formatted by man and groff with no warning), the bash completion,
// and one comparison of the options that --help lists with those the manual page, the
// completion and the README's option table name.
#include "run_process.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string package_dir = QUADREL_PACKAGE_DIR;
const std::string root = package_dir + "/root";
const std::string installed = root + "/usr/bin/quadrel";
const std::string man_page = root + "/usr/share/man/man1/quadrel.1.gz";
const std::string completion = root + "/usr/share/bash-completion/completions/quadrel";

std::string package_file()
{
    for (const std::string &name : proc_list_dir(package_dir))
        if (name.size() > 4 && name.ends_with(".deb")) return package_dir + "/" + name;
    return "";
}

std::string trimmed(std::string s)
{
    while (!s.empty() && isspace((unsigned char)s.back())) s.pop_back();
    return s;
}

// Formats the installed page as a reader sees it, in ASCII.
proc_result formatted_page(bool warnings)
{
    proc_options o;
    o.set_env = {"LC_ALL=C", "MANWIDTH=80", "MAN_KEEP_FORMATTING="};
    o.unset_env = {"MANPAGER", "PAGER", "MANOPT"};
    std::vector<std::string> argv = {"/usr/bin/man"};
    if (warnings) argv.push_back("--warnings");
    argv.insert(argv.end(), {"-l", man_page});
    return proc_run(argv, o);
}

TEST(Package, ControlFieldsAndName)
{
    const std::string deb = package_file();
    ASSERT_FALSE(deb.empty());
    proc_result arch = proc_run({"/usr/bin/dpkg", "--print-architecture"});
    EXPECT_EQ(deb, package_dir + "/quadrel_3.0.0_" + trimmed(arch.out) + ".deb");
    proc_result fields = proc_run({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Version", "Recommends", "Suggests", "Section"});
    EXPECT_EQ(fields.out, "Package: quadrel\nVersion: 3.0.0\nRecommends: python3-numpy\nSuggests: ffmpeg\nSection: science\n");
    EXPECT_EQ(fields.status, 0);
    proc_result maintainer = proc_run({"/usr/bin/dpkg-deb", "-f", deb, "Maintainer"});
    EXPECT_NE(trimmed(maintainer.out), "");
    // Dependencies found from the libraries the program links, not written by hand, and SDL2,
    // which it loads for the window.
    proc_result depends = proc_run({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
    for (const char *library : {"libc6", "libsdl2-2.0-0", "libpng16-16", "libgif7", "zlib1g", "libzstd1", "liblzma5"})
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
    EXPECT_EQ(depends.out.find("ffmpeg"), std::string::npos);
}

TEST(Package, PutsEachFileInItsPlace)
{
    const std::vector<std::string> files = {
        "usr/bin/quadrel",
        "usr/share/man/man1/quadrel.1.gz",
        "usr/share/bash-completion/completions/quadrel",
        "usr/share/doc/quadrel/README.md",
        "usr/share/doc/quadrel/copyright",
        "usr/include/drawlog_writer.h",
        "usr/lib/python3/dist-packages/drawlog.py",
        "usr/share/doc/quadrel/examples/sandpile.png",
        "usr/share/doc/quadrel/examples/tiny_color.txt",
        "usr/share/doc/quadrel/examples/sandpile.cpp",
        "usr/share/doc/quadrel/examples/sandpile_color.txt",
        "usr/share/doc/quadrel/examples/tiny.drw",
        "usr/share/doc/quadrel/examples/writers/drawlog_writer.h",
        "usr/share/doc/quadrel/examples/writers/drawlog.py",
        "usr/share/doc/quadrel/examples/writers/ising.py",
        "usr/share/doc/quadrel/examples/writers/forest_fire.c",
    };
    for (const std::string &f : files) EXPECT_EQ(access((root + "/" + f).c_str(), R_OK), 0) << f;
    EXPECT_EQ(access(installed.c_str(), X_OK), 0);
    // The page is gzip data, as Debian keeps manual pages.
    const std::string page = proc_read_file(man_page);
    ASSERT_GT(page.size(), 2u);
    EXPECT_EQ((unsigned char)page[0], 0x1f);
    EXPECT_EQ((unsigned char)page[1], 0x8b);
}

// A program that writes drawlogs finds the C writer in the package's include folder and the
// Python writer among its Python modules, with no path into the documentation.
TEST(Installed, WritersAreFoundByTheCompilerAndPython)
{
    const std::string source = package_dir + "/uses_writer.c";
    FILE *f = fopen(source.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#include <drawlog_writer.h>\nint main(void) { return 0; }\n", f);
    fclose(f);
    proc_result cc = proc_run({QUADREL_CC, "-fsyntax-only", "-I" + root + "/usr/include", source});
    EXPECT_EQ(cc.err, "");
    EXPECT_EQ(cc.status, 0);

    const std::string modules = root + "/usr/lib/python3/dist-packages";
    proc_options o;
    o.set_env = {"PYTHONPATH=" + modules};
    o.unset_env = {"PYTHONHOME", "PYTHONSTARTUP"};
    proc_result py = proc_run({QUADREL_PYTHON3, "-c", "import drawlog; print(drawlog.__file__)"}, o);
    EXPECT_EQ(py.err, "");
    EXPECT_EQ(py.out, modules + "/drawlog.py\n");
    EXPECT_EQ(py.status, 0);
}

// The copyright file is Debian's machine-readable format, every file under the MIT licence, and
// its licence text is the one in LICENSE.
TEST(Package, CopyrightNamesTheLicence)
{
    const std::string copyright = proc_read_file(root + "/usr/share/doc/quadrel/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    for (const char *field : {"\nUpstream-Name: quadrel\n", "\nFiles: *\n",
                              "\nCopyright: 2027 The Quadrel developers\n", "\nLicense: MIT\n"})
        EXPECT_NE(copyright.find(field), std::string::npos) << field;
    // DEP-5 indents the text by one space and writes an empty line as " .".
    const std::string licence = proc_read_file(std::string(QUADREL_SOURCE_ROOT) + "/LICENSE");
    EXPECT_NE(licence.find("Copyright (c) 2027 The Quadrel developers\n"), std::string::npos);
    const size_t text = licence.find("Permission is hereby granted");
    ASSERT_NE(text, std::string::npos);
    std::string indented;
    std::istringstream lines(licence.substr(text));
    for (std::string line; std::getline(lines, line);) indented += line.empty() ? " .\n" : " " + line + "\n";
    EXPECT_NE(copyright.find("\nLicense: MIT\n" + indented), std::string::npos);
}

TEST(Installed, VersionRuns)
{
    proc_result r = proc_run({installed, "--version"});
    EXPECT_EQ(r.out, std::string(QUADREL_VERSION_TEXT) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Installed, ManPageFormatsWithNoWarning)
{
    proc_result r = formatted_page(true);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("QUADREL(1)", 0), 0u) << r.out.substr(0, 200);
    for (const char *section : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nOPTIONS\n", "\nKEYS\n", "\nFILES\n",
                                "\nENVIRONMENT\n", "\nEXIT STATUS\n", "\nEXAMPLES\n", "\nCOPYRIGHT\n"})
        EXPECT_NE(r.out.find(section), std::string::npos) << section;
    // groff's own check, every warning on.
    proc_result g = proc_run({"/bin/sh", "-c", "gzip -dc \"$1\" | groff -man -ww -z", "sh", man_page});
    EXPECT_EQ(g.err, "");
    EXPECT_EQ(g.status, 0);
}

// Every environment variable the program reads is in the page's ENVIRONMENT section.
TEST(Installed, ManPageNamesTheEnvironment)
{
    const std::string page = formatted_page(false).out;
    const size_t begin = page.find("\nENVIRONMENT\n"), end = page.find("\nEXIT STATUS\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string section = page.substr(begin, end - begin);
    // The names are taken from the program's own sources, so that a variable added there and
    // left out of the page fails here.
    proc_result g = proc_run({"/bin/sh", "-c",
                              "cd \"$1\" && grep -rhoE 'getenv\\(\"[A-Za-z_][A-Za-z0-9_]*\"\\)' base lattice viewer platform",
                              "sh", QUADREL_SOURCE_ROOT});
    ASSERT_EQ(g.status, 0) << g.err;
    std::set<std::string> names;
    std::istringstream lines(g.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t q = line.find('"'), r = line.rfind('"');
        if (q != std::string::npos && r > q) names.insert(line.substr(q + 1, r - q - 1));
    }
    EXPECT_GE(names.size(), 6u) << g.out;
    for (const std::string &name : names) EXPECT_NE(section.find(name), std::string::npos) << name;
}

// An option's name as the comparison takes it: a letter option is "-" and its letter ("-x<n>",
// "-xn" and "-f-" are "-x" and "-f"); a long one is written whole ("--zoom=N"), in lower case
// (the page writes its placeholders in italics as "--zoom=n").
std::string option_key(const std::string &written)
{
    std::string s = written;
    if (s.size() >= 2 && s[0] == '-' && s[1] != '-') return s.substr(0, 2);
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// The options --help lists as written: its letter lines ("\tx\t..." as "-x") and its lines of
// ours ("\t--zoom=N\t...").
std::vector<std::string> help_tags(const std::string &help)
{
    std::vector<std::string> tags;
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '\t') continue;
        const std::string tag = line.substr(1, line.find('\t', 1) - 1);
        tags.push_back(tag[0] == '-' ? tag : "-" + tag);
    }
    return tags;
}

std::set<std::string> help_options(const std::string &help)
{
    std::set<std::string> keys;
    for (const std::string &tag : help_tags(help)) keys.insert(option_key(tag));
    return keys;
}

// The options of the page's OPTIONS section: the tags at the left margin of its entries
// ("-?, -h" names two).
std::set<std::string> page_options(const std::string &page)
{
    std::set<std::string> keys;
    const size_t begin = page.find("\nOPTIONS\n"), end = page.find("\nKEYS\n");
    if (begin == std::string::npos || end == std::string::npos) return keys;
    std::istringstream in(page.substr(begin, end - begin));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("       -", 0) != 0) continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word && word[0] == '-') {
            const bool more = word.back() == ',';
            if (more) word.pop_back();
            keys.insert(option_key(word));
            if (!more) break;
        }
    }
    return keys;
}

// The options of the README's option table (the first column of the table under "| option |":
// "`-x<n>`", "`-?`, `-h`", "`--driver=window`").
std::set<std::string> readme_options(const std::string &readme)
{
    std::set<std::string> keys;
    const size_t begin = readme.find("\n| option |");
    if (begin == std::string::npos) return keys;
    std::istringstream in(readme.substr(begin + 1));
    std::string line;
    std::getline(in, line);   // the heading
    std::getline(in, line);   // |---|
    while (std::getline(in, line) && line.rfind("| ", 0) == 0) {
        const std::string cell = line.substr(2, line.find(" |", 1) - 2);
        size_t at = 0;
        while ((at = cell.find('`', at)) != std::string::npos) {
            size_t close = cell.find('`', at + 1);
            if (close == std::string::npos) break;
            keys.insert(option_key(cell.substr(at + 1, close - at - 1)));
            at = close + 1;
        }
    }
    return keys;
}

std::string listed(const std::set<std::string> &keys)
{
    std::string s;
    for (const std::string &k : keys) s += k + " ";
    return s;
}

TEST(Installed, HelpPageCompletionAndReadmeNameTheSameOptions)
{
    proc_result help = proc_run({installed, "--help"});
    ASSERT_EQ(help.status, 0);
    const std::set<std::string> from_help = help_options(help.out);
    ASSERT_GE(from_help.size(), 20u) << listed(from_help);
    EXPECT_EQ(listed(page_options(formatted_page(false).out)), listed(from_help));
    EXPECT_EQ(listed(readme_options(proc_read_file(QUADREL_README))), listed(from_help));
    // The completion offers each one: a letter, a long name up to its '=', and a value written
    // in lower case ("--driver=window", "--make-colours=auto": a word, not a placeholder) whole.
    const std::string script = proc_read_file(completion);
    for (const std::string &tag : help_tags(help.out)) {
        SCOPED_TRACE(tag);
        const size_t equals = tag.find('=');
        const std::string name = tag[1] != '-' ? tag.substr(0, 2) : equals == std::string::npos ? tag : tag.substr(0, equals + 1);
        EXPECT_TRUE(script.find(" " + name) != std::string::npos || script.find("\"" + name) != std::string::npos);
        const std::string value = equals == std::string::npos ? "" : tag.substr(equals + 1);
        if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
            EXPECT_NE(script.find(tag), std::string::npos);
        }
    }
}

struct completion_case {
    std::string line, want;
};

// The completion as bash calls it: the line typed so far, the replies it offers (sorted, as
// bash shows them).
TEST(Installed, CompletionOffersOptionsAndValues)
{
    const std::string dir = proc_temp_dir("completion");
    proc_write_file(dir + "/run.drw", "1\n");
    proc_write_file(dir + "/run_color.txt", "[0,1]1\n");
    const std::vector<completion_case> cases = {
        {"quadrel --dri", "[--driver=headless][--driver=terminal][--driver=window]"},
        {"quadrel --driver=h", "[headless]"},
        {"quadrel --make-colours=a", "[auto]"},
        {"quadrel --fo", "[--follow]"},
        {"quadrel --z", "[--zoom=]"},
        {"quadrel -x120 --ver", "[--version]"},
        {"quadrel -frun.", "[-frun.drw]"},
        {"quadrel -crun_", "[-crun_color.txt]"},
        {"quadrel --export=ru", "[run.drw][run_color.txt]"},
        {"quadrel --nothing", "[]"},
    };
    for (const completion_case &c : cases) {
        SCOPED_TRACE(c.line);
        proc_options o;
        o.cwd = dir;
        proc_result r = proc_run({"/bin/bash", "--norc", "-c",
                                  "source \"$1\"; COMP_LINE=$2; COMP_POINT=${#COMP_LINE}; _quadrel; "
                                  "printf '[%s]\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | tr -d '\\n'",
                                  "bash", completion, c.line}, o);
        EXPECT_EQ(r.out, c.want);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    proc_remove_tree(dir);
}

} // namespace
