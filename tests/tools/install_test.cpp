// The installed tree and the Debian packages, as a host's build and a
// Debian system see them: consumers built against the install and against
// the unpacked development package alone, with the CMake package and with
// pkg-config, in C and in C++; the three packages' names, dependencies and
// contents; lintian's verdict; the manual page.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "tool_process.h"

namespace tooltest {
namespace {

const std::string kBuildDir = QELRTP_BUILD_DIR;
const std::string kConsumerSource = std::string(QELRTP_SOURCE_DIR) + "/tests/tools/consumer";
// Given to the consumers' compile and link steps alike: a shared library built with a sanitizer
// such as AddressSanitizer needs the program that loads it to be linked with the same runtime.
const std::string kSanitizeFlags = QELRTP_SANITIZE_FLAGS;
const std::string kVersion = "4.3.0";

// Installs the build tree under dir/root, once per test.
fs::path installTree(const ScratchDir &dir) {
    // --prefix overrides the prefix the tree was configured with, which keeps the install inside
    // the scratch directory. A failure is recorded with EXPECT because ASSERT cannot be used in a
    // function that returns a value; the caller still gets the path.
    const fs::path root = dir / "root";
    const Outcome installed = run({QELRTP_CMAKE, "--install", kBuildDir, "--prefix", root.string()}, dir.path(),
                                  "install", 60);
    EXPECT_EQ(installed.status, 0) << describe(installed);
    return root;
}

// Finds the library directory by the unversioned development link. exists() follows links, so the
// versioned library must be there as well: with packages, runtime and development have to be
// unpacked into the same root. With no match it returns lib, and the caller's own checks then fail
// on a readable path.
fs::path libraryDir(const fs::path &root) {
    for (const char *candidate : {"lib", "lib64", "lib/x86_64-linux-gnu"})
        if (fs::exists(root / candidate / "libqelrtp.so")) return root / candidate;
    return root / "lib";
}

// The name has to match the executable that the consumer project's CMake build produces, since
// that is the path run afterwards. The source and compiler fields serve the pkg-config build
// alone.
struct Consumer {
    const char *name;
    const char *source;
    const char *compiler;
};

const Consumer kConsumers[] = {{"consumer_c", "consumer.c", QELRTP_C_COMPILER},
                               {"consumer_cpp", "consumer.cpp", QELRTP_CXX_COMPILER}};

// Runs with the extra environment entries given. An empty list means the program must find the
// library through what was recorded in it at link time.
void expectConsumerRuns(const fs::path &program, const ScratchDir &dir, const std::vector<std::string> &environment) {
    const std::string name = program.filename().string();
    const Outcome ran = run({program.string()}, dir.path(), name, 20, environment);
    EXPECT_EQ(ran.status, 0) << name << ": " << describe(ran);
    EXPECT_NE(ran.out.find("qelrtp 4.3.0.0"), std::string::npos) << ran.out;
}

// Builds both consumers with find_package(qelrtp) over prefix and runs them;
// returns where they were built.
fs::path expectCMakeConsumersRun(const fs::path &prefix, const ScratchDir &dir) {
    // The directory name is fixed, so use this once per scratch directory: a second configure
    // there would start from the first one's CMake cache.
    const fs::path build = dir / "consumer-build";
    // CMAKE_PREFIX_PATH puts the tree under test ahead of the system's prefixes in find_package's
    // search. The compiler macros must be string literals, as they are joined to the option text
    // by adjacency.
    const Outcome configured =
        run({QELRTP_CMAKE, "-S", kConsumerSource, "-B", build.string(), "-G", QELRTP_GENERATOR,
             "-DCMAKE_PREFIX_PATH=" + prefix.string(), "-DCMAKE_C_COMPILER=" QELRTP_C_COMPILER,
             "-DCMAKE_CXX_COMPILER=" QELRTP_CXX_COMPILER, "-DCMAKE_C_FLAGS=" + kSanitizeFlags,
             "-DCMAKE_CXX_FLAGS=" + kSanitizeFlags, "-DCMAKE_EXE_LINKER_FLAGS=" + kSanitizeFlags},
            dir.path(), "configure", 60);
    EXPECT_EQ(configured.status, 0) << describe(configured);
    const Outcome built = run({QELRTP_CMAKE, "--build", build.string()}, dir.path(), "build", 120);
    EXPECT_EQ(built.status, 0) << describe(built);
    // The imported target carries the library's place: no LD_LIBRARY_PATH needed.
    for (const Consumer &consumer : kConsumers) expectConsumerRuns(build / consumer.name, dir, {});
    return build;
}

// Builds both consumers with the compiler and pkg-config over the library
// directory lib and runs them.
void expectPkgConfigConsumersRun(const fs::path &lib, const ScratchDir &dir) {
    // pkg-config searches this directory before its built-in ones. The variable goes to the
    // compile step too, because the $(pkg-config ...) parts are expanded by that step's shell.
    const std::string pkgConfigPath = "PKG_CONFIG_PATH=" + (lib / "pkgconfig").string();
    const Outcome version = run({"pkg-config", "--modversion", "qelrtp"}, dir.path(), "modversion", 10, {pkgConfigPath});
    EXPECT_EQ(version.out, kVersion + "\n") << describe(version);
    for (const Consumer &consumer : kConsumers) {
        const fs::path program = dir / (std::string("pc-") + consumer.name);
        // The command needs a shell for its substitutions. The --libs part stands after the source
        // because linkers may resolve libraries from left to right and drop one that nothing
        // before it needs.
        const std::string command = std::string(consumer.compiler) + " " + kSanitizeFlags + " $(pkg-config --cflags qelrtp) " +
                                    kConsumerSource + "/" + consumer.source + " -o " + program.string() +
                                    " $(pkg-config --libs qelrtp)";
        const Outcome built = run({"sh", "-c", command}, dir.path(), std::string("cc-") + consumer.name, 60, {pkgConfigPath});
        EXPECT_EQ(built.status, 0) << command << "\n" << describe(built);
        // -L guides only the linker and leaves no search path in the program, so here the loader
        // has to be told where the library is.
        expectConsumerRuns(program, dir, {"LD_LIBRARY_PATH=" + lib.string()});
    }
}

TEST(InstalledTree, HoldsHeadersLibraryWithSonameLinksAndPackageFiles) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const fs::path root = installTree(dir);
    const fs::path lib = libraryDir(root);
    EXPECT_TRUE(fs::exists(root / "include/qelrtp.h"));
    for (const char *header : {"qelcore.h", "qelrtp_types.h", "qelrtp_rtp.h", "qelrtp_rtcp.h", "qelrtp_payload.h"})
        EXPECT_TRUE(fs::exists(root / "include" / header)) << header;
    // Fatal, because read_symlink below throws when its path is missing or is no link.
    ASSERT_TRUE(fs::is_regular_file(lib / "libqelrtp.so.4.3.0"));
    // read_symlink returns the stored target without resolving it. Both targets must be bare file
    // names: an absolute one would break as soon as the tree is moved or packed.
    EXPECT_EQ(fs::read_symlink(lib / "libqelrtp.so.4"), "libqelrtp.so.4.3.0");
    EXPECT_EQ(fs::read_symlink(lib / "libqelrtp.so"), "libqelrtp.so.4");
    EXPECT_TRUE(fs::exists(lib / "cmake/qelrtp/qelrtpConfig.cmake"));
    EXPECT_TRUE(fs::exists(lib / "cmake/qelrtp/qelrtpConfigVersion.cmake"));
    EXPECT_TRUE(fs::exists(lib / "pkgconfig/qelrtp.pc"));
    // The library's SONAME is the name of the link a program records.
    const Outcome dynamic = run({"objdump", "-p", (lib / "libqelrtp.so.4.3.0").string()}, dir.path(), "objdump", 20);
    // The run of spaces is objdump's column padding and is part of the match.
    EXPECT_NE(dynamic.out.find("SONAME               libqelrtp.so.4"), std::string::npos) << dynamic.out;
}

TEST(InstalledTree, ConsumersBuildWithTheCMakePackage) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    expectCMakeConsumersRun(installTree(dir), dir);
}

TEST(InstalledTree, PackageVersionFileAcceptsThisMajorOnly) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const fs::path root = installTree(dir);
    struct Wanted {
        const char *version;
        bool found;
    };
    for (const Wanted wanted : {Wanted{"4.0", true}, Wanted{"4.3", true}, Wanted{"4.4", false}, Wanted{"5.0", false}, Wanted{"3.0", false}}) {
        // One build directory per version, so that no configure sees the package location cached
        // by the one before.
        const fs::path build = dir / (std::string("wants-") + wanted.version);
        // find_package runs while configuring, so nothing has to be built to learn its answer.
        const Outcome configured = run({QELRTP_CMAKE, "-S", kConsumerSource, "-B", build.string(), "-G",
                                        QELRTP_GENERATOR, "-DCMAKE_PREFIX_PATH=" + root.string(),
                                        std::string("-DQELRTP_WANTED_VERSION=") + wanted.version},
                                       dir.path(), std::string("configure-") + wanted.version, 60);
        // Checks both directions: for 4.0 the configure must succeed, for 4.4 it must fail.
        EXPECT_EQ(configured.status == 0, wanted.found) << wanted.version << ": " << describe(configured);
    }
}

TEST(InstalledTree, ConsumersBuildWithPkgConfig) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    expectPkgConfigConsumersRun(libraryDir(installTree(dir)), dir);
}

// The 4 is the SONAME's major version, by Debian's convention for library packages; a new major
// therefore changes this name and the dependencies that mention it.
const char kRuntime[] = "libqelrtp4";
const char kDevelopment[] = "libqelrtp-dev";
const char kTools[] = "qelrtp-tools";
const char *const kPackages[] = {kRuntime, kDevelopment, kTools};

// The build tree packed once for the whole suite; each test unpacks what it
// needs with dpkg -x into its own scratch root, so nothing touches the system.
class DebianPackages : public ::testing::Test {
protected:
    // Without a tool nothing is packed and packDir_ stays null, which deb() would dereference.
    // That is why SetUp begins with QELRTP_REQUIRE_TOOL, before it looks at the packages.
    static void SetUpTestSuite() {
        if (std::string(QELRTP_TOOL).empty()) return;
        packDir_ = std::make_unique<ScratchDir>();
        // The result is kept, not checked, here: SetUp asserts it before each test, so every test
        // of the suite reports cpack's own output when packing failed.
        packed_ = run({QELRTP_CPACK, "-G", "DEB", "--config", kBuildDir + "/CPackConfig.cmake", "-B",
                       packDir_->path().string()},
                      packDir_->path(), "cpack", 180);
    }
    // Releases the directory when the suite ends instead of leaving it to static destruction at
    // program exit.
    static void TearDownTestSuite() { packDir_.reset(); }

    // A fatal failure here keeps the test body from running, so the bodies can take it that all
    // three packages exist.
    void SetUp() override {
        QELRTP_REQUIRE_TOOL();
        ASSERT_EQ(packed_.status, 0) << describe(packed_);
        for (const char *package : kPackages) ASSERT_TRUE(fs::exists(deb(package))) << package << "\n" << packed_.out;
    }

    // Debian's own name for the file: package_version_architecture.deb.
    static fs::path deb(const std::string &package) {
        // rfind with position 0 is a starts-with test. The underscore after the name keeps apart
        // packages that share a prefix: libqelrtp4_4.3.0_amd64.deb matches libqelrtp4,
        // libqelrtp4-dbgsym_4.3.0_amd64.deb does not. The architecture is left open.
        for (const auto &entry : fs::directory_iterator(packDir_->path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(package + "_" + kVersion + "_", 0) == 0 && entry.path().extension() == ".deb")
                return entry.path();
        }
        // A path that does not exist, so that SetUp's check fails and names the package.
        return packDir_->path() / (package + "-missing.deb");
    }

    // Asked for a single field, dpkg-deb prints the value without its name and ends it with a
    // newline; callers compare with that newline included.
    static std::string field(const std::string &package, const std::string &name) {
        const Outcome shown = run({"dpkg-deb", "-f", deb(package).string(), name}, packDir_->path(), "field", 20);
        EXPECT_EQ(shown.status, 0) << describe(shown);
        return shown.out;
    }

    // The files and links (not directories) of a package, as absolute paths.
    static std::set<std::string> contents(const std::string &package) {
        // --fsys-tarfile writes the package's file tree as a plain tar, and tar -t prints bare
        // member names, without the target a verbose listing adds to a link.
        const Outcome names = run({"sh", "-c", "dpkg-deb --fsys-tarfile '" + deb(package).string() + "' | tar -t"},
                                  packDir_->path(), "names-" + package, 20);
        EXPECT_EQ(names.status, 0) << describe(names);
        std::set<std::string> files;
        for (std::string name : lines(names.out)) {
            if (name.empty() || name.back() == '/') continue;
            // Drops only the dot: ./usr/bin/qelrtp becomes /usr/bin/qelrtp.
            if (name.rfind("./", 0) == 0) name.erase(0, 1);
            files.insert(name);
        }
        return files;
    }

    // Packages given together are merged into one root, as on a real system. dpkg -x only
    // extracts: it checks no dependencies, runs no maintainer scripts and records nothing in the
    // package database.
    static fs::path unpack(std::initializer_list<const char *> packages, const ScratchDir &dir) {
        const fs::path root = dir / "unpacked";
        for (const char *package : packages) {
            const Outcome unpacked = run({"dpkg", "-x", deb(package).string(), root.string()}, dir.path(),
                                         std::string("unpack-") + package, 60);
            EXPECT_EQ(unpacked.status, 0) << describe(unpacked);
        }
        return root;
    }

private:
    static std::unique_ptr<ScratchDir> packDir_;
    static Outcome packed_;
};

std::unique_ptr<ScratchDir> DebianPackages::packDir_;
Outcome DebianPackages::packed_;

// Dependencies are compared as substrings of the Depends field. A bare libspandsp among the absent
// ones thus also catches libspandsp2, and a wanted name matches whatever version condition follows
// it.
TEST_F(DebianPackages, DependOnEachOtherAndOnlyTheToolsOnItsCodecLibraries) {
    struct Expected {
        const char *package;
        const char *section;
        std::vector<std::string> depends;
        std::vector<std::string> absent;
    };
    const std::vector<std::string> toolLibraries = {"libspandsp", "libsndfile", "libsamplerate"};
    // The development package pins the exact runtime version, as its libqelrtp.so link and headers
    // belong to that build; the tools accept the same runtime or a newer one.
    const Expected expected[] = {
        {kRuntime, "libs", {"libc6", "libstdc++6", "libsrtp2-1"}, toolLibraries},
        {kDevelopment, "libdevel", {"libqelrtp4 (= 4.3.0)"}, toolLibraries},
        {kTools, "net", {"libqelrtp4 (>= 4.3.0)", "libspandsp2", "libsndfile1", "libsamplerate0"}, {}},
    };
    for (const Expected &package : expected) {
        SCOPED_TRACE(package.package);
        EXPECT_EQ(field(package.package, "Package"), std::string(package.package) + "\n");
        EXPECT_EQ(field(package.package, "Version"), kVersion + "\n");
        EXPECT_EQ(field(package.package, "Section"), std::string(package.section) + "\n");
        const std::string depends = field(package.package, "Depends");
        for (const std::string &dependency : package.depends)
            EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " in " << depends;
        for (const std::string &dependency : package.absent)
            EXPECT_EQ(depends.find(dependency), std::string::npos) << dependency << " in " << depends;
    }
}

// The shlibs line holds the library name and version from the SONAME, then the dependency that
// dpkg-shlibdeps writes into packages linking to it.
TEST_F(DebianPackages, RuntimeDeclaresItsSonameForLaterMinorVersions) {
    ScratchDir dir;
    // Control files are not part of the file tree, so unpack() would not bring them out; -e
    // extracts them.
    const Outcome control = run({"dpkg-deb", "-e", deb(kRuntime).string(), (dir / "control").string()}, dir.path(),
                                "control", 20);
    ASSERT_EQ(control.status, 0) << describe(control);
    // A program built against this version depends on it or any later 4.x.
    EXPECT_EQ(readFile(dir / "control/shlibs"), "libqelrtp 4 libqelrtp4 (>= 4.3.0)\n");
    // This trigger has dpkg run ldconfig after the package's files change, which refreshes the
    // loader's cache without a maintainer script.
    EXPECT_EQ(readFile(dir / "control/triggers"), "activate-noawait ldconfig\n");
}

TEST_F(DebianPackages, EachHoldsItsOwnFilesAndNoneAnothers) {
    std::map<std::string, std::set<std::string>> files;
    for (const char *package : kPackages) files[package] = contents(package);
    // The library directory is /usr/lib or its multiarch subdirectory.
    const auto library = std::find_if(files[kRuntime].begin(), files[kRuntime].end(), [](const std::string &file) {
        return fs::path(file).filename() == "libqelrtp.so.4.3.0";
    });
    // Fatal, since the iterator is dereferenced next.
    ASSERT_NE(library, files[kRuntime].end());
    // Taken from the runtime package itself, so the paths required of the development package must
    // lie in the same directory, whichever that is.
    const std::string lib = fs::path(*library).parent_path().string();

    // A minimum for each package: further files are allowed as long as they pass the ownership and
    // placement checks below.
    std::map<std::string, std::vector<std::string>> required = {
        {kRuntime, {lib + "/libqelrtp.so.4.3.0", lib + "/libqelrtp.so.4"}},
        {kDevelopment,
         {lib + "/libqelrtp.so", lib + "/cmake/qelrtp/qelrtpConfig.cmake", lib + "/cmake/qelrtp/qelrtpConfigVersion.cmake",
          lib + "/cmake/qelrtp/qelrtpTargets.cmake", lib + "/pkgconfig/qelrtp.pc",
          "/usr/share/doc/libqelrtp-dev/README.md", "/usr/share/doc/libqelrtp-dev/host-guide.md"}},
        {kTools, {"/usr/bin/qelrtp", "/usr/share/man/man1/qelrtp.1.gz"}},
    };
    // Read from the source tree, so a header added there is required in the package without a
    // change here.
    for (const auto &header : fs::directory_iterator(std::string(QELRTP_SOURCE_DIR) + "/include"))
        required[kDevelopment].push_back("/usr/include/" + header.path().filename().string());
    for (const char *package : kPackages) {
        // Debian policy asks for both files in a binary package's own documentation directory.
        required[package].push_back(std::string("/usr/share/doc/") + package + "/copyright");
        required[package].push_back(std::string("/usr/share/doc/") + package + "/changelog.gz");
    }

    std::map<std::string, std::string> owner;
    // Copied into a std::string so that the comparisons with kRuntime and kTools below compare
    // text, not pointers.
    for (const std::string package : kPackages) {
        SCOPED_TRACE(package);
        for (const std::string &file : required[package]) EXPECT_EQ(files[package].count(file), 1u) << file;
        for (const std::string &file : files[package]) {
            // Two packages with one file could not be installed together.
            const auto [previous, first] = owner.emplace(file, package);
            // emplace leaves an existing entry alone and returns it, so on a duplicate previous
            // still names the package that came earlier in kPackages.
            EXPECT_TRUE(first) << file << " is also in " << previous->second;
            // The runtime holds no development file and the tools no library.
            if (package == kRuntime) {
                EXPECT_NE(file.rfind("/usr/include/", 0), 0u) << file;
                // extension() is the part from the last dot: .4 for libqelrtp.so.4 and .0 for
                // libqelrtp.so.4.3.0. Only an unversioned development link yields .so.
                EXPECT_NE(fs::path(file).extension(), ".so") << file;
            }
            if (package == kTools) {
                // Without a closing slash the prefix also covers /usr/lib64 and the multiarch
                // directories.
                EXPECT_NE(file.rfind("/usr/lib", 0), 0u) << file;
            }
        }
    }
}

TEST_F(DebianPackages, UnpackedLibraryKeepsItsSonameLinks) {
    ScratchDir dir;
    // The development package is unpacked as well because it holds the link that libraryDir looks
    // for.
    const fs::path lib = libraryDir(unpack({kRuntime, kDevelopment}, dir) / "usr");
    ASSERT_TRUE(fs::is_regular_file(lib / "libqelrtp.so.4.3.0"));
    EXPECT_EQ(fs::read_symlink(lib / "libqelrtp.so.4"), "libqelrtp.so.4.3.0");
    EXPECT_EQ(fs::read_symlink(lib / "libqelrtp.so"), "libqelrtp.so.4");
    const std::string pc = readFile(lib / "pkgconfig/qelrtp.pc");
    EXPECT_NE(pc.find("Version: 4.3.0"), std::string::npos) << pc;
}

// The development package and the runtime alone are what a host's build
// needs, and what it builds pulls in none of the tool's libraries.
TEST_F(DebianPackages, ConsumersBuildAgainstTheDevelopmentPackageAlone) {
    ScratchDir dir;
    const fs::path root = unpack({kRuntime, kDevelopment}, dir);
    const fs::path lib = libraryDir(root / "usr");
    const fs::path build = expectCMakeConsumersRun(root / "usr", dir);
    expectPkgConfigConsumersRun(lib, dir);

    for (const fs::path &program : {build / "consumer_c", build / "consumer_cpp", dir / "pc-consumer_c"}) {
        // ldd lists indirect dependencies too, so a tool library pulled in by libqelrtp itself
        // would also show up here.
        const Outcome loaded = run({"ldd", program.string()}, dir.path(), "ldd", 20, {"LD_LIBRARY_PATH=" + lib.string()});
        EXPECT_EQ(loaded.status, 0) << describe(loaded);
        // The full path shows that the unpacked library was loaded and not one installed on the
        // system.
        EXPECT_NE(loaded.out.find((lib / "libqelrtp.so.4").string()), std::string::npos) << loaded.out;
        for (const char *toolLibrary : {"libspandsp", "libsndfile", "libsamplerate"})
            EXPECT_EQ(loaded.out.find(toolLibrary), std::string::npos) << program << ": " << loaded.out;
    }
}

TEST_F(DebianPackages, ToolRunsFromTheToolsAndRuntimePackages) {
    ScratchDir dir;
    // The codec libraries are not unpacked, so the system running the test has to provide them.
    const fs::path tool = unpack({kRuntime, kTools}, dir) / "usr/bin/qelrtp";
    ASSERT_TRUE(fs::exists(tool));
    // The tool finds the library beside it wherever the tree is unpacked.
    const Outcome ran = run({tool.string(), "--version"}, dir.path(), "tool-version", 20);
    EXPECT_EQ(ran.status, 0) << describe(ran);
    EXPECT_NE(ran.out.find("qelrtp 4.3.0.0"), std::string::npos) << ran.out;
}

TEST_F(DebianPackages, ManualPageIsCompressedAndRenders) {
    ScratchDir dir;
    const fs::path page = unpack({kTools}, dir) / "usr/share/man/man1/qelrtp.1.gz";
    ASSERT_TRUE(fs::exists(page));
    // The two bytes that open every gzip file.
    EXPECT_EQ(readFile(page).substr(0, 2), "\x1f\x8b") << "not gzip";
    // -l formats a local file instead of searching the manual path. The environment keeps the run
    // from waiting on a pager and fixes line width and locale.
    const Outcome rendered =
        run({"man", "-l", page.string()}, dir.path(), "man", 30, {"MANPAGER=cat", "MANWIDTH=80", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(rendered.status, 0) << describe(rendered);
    // Formatter warnings go to standard error and need not change the exit status, so the stream
    // has to be empty as well.
    EXPECT_EQ(rendered.err, "") << describe(rendered);
    std::string text = rendered.out;
    // The page title may be set in capitals, so it is sought in a lower-case copy. The unsigned
    // char parameter matters: tolower is undefined for the negative values that UTF-8 bytes can
    // have as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(text.find("qelrtp(1)"), std::string::npos) << rendered.out;
    EXPECT_NE(rendered.out.find("NAME"), std::string::npos) << rendered.out;
}

TEST_F(DebianPackages, ChangelogNamesThisVersion) {
    ScratchDir dir;
    const fs::path changelog = unpack({kRuntime}, dir) / "usr/share/doc/libqelrtp4/changelog.gz";
    // dpkg-parsechangelog reads standard input for "-l -" and reports the newest entry, the
    // topmost one. The whole version must be equal, so an entry with a Debian revision such as
    // 4.3.0-1 would fail.
    const Outcome parsed = run({"sh", "-c", "zcat '" + changelog.string() + "' | dpkg-parsechangelog -l - -S Version"},
                               dir.path(), "changelog", 20);
    EXPECT_EQ(parsed.status, 0) << describe(parsed);
    EXPECT_EQ(parsed.out, kVersion + "\n") << describe(parsed);
}

TEST_F(DebianPackages, LintianFindsNoError) {
    ScratchDir dir;
    for (const char *package : kPackages) {
        // With --fail-on error, warnings and lesser tags leave the exit status at zero.
        const Outcome checked = run({"lintian", "--fail-on", "error", deb(package).string()}, dir.path(),
                                    std::string("lintian-") + package, 120);
        EXPECT_EQ(checked.status, 0) << package << ": " << describe(checked);
        // Lintian starts an error line with "E: ", so each error is also reported by its own text.
        for (const std::string &line : lines(checked.out)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace tooltest
