// The installed tree and the Debian package, as a host's build sees them: a
// consumer built against the install with the CMake package and with
// pkg-config, in C and in C++, and the package's contents unpacked.
#include "tool_process.h"

namespace tooltest {
namespace {

const std::string kBuildDir = QELRTP_BUILD_DIR;
const std::string kConsumerSource = std::string(QELRTP_SOURCE_DIR) + "/tests/tools/consumer";
const std::string kSanitizeFlags = QELRTP_SANITIZE_FLAGS;

// Installs the build tree under dir/root, once per test.
fs::path installTree(const ScratchDir &dir) {
    const fs::path root = dir / "root";
    const Outcome installed = run({QELRTP_CMAKE, "--install", kBuildDir, "--prefix", root.string()}, dir.path(),
                                  "install", 60);
    EXPECT_EQ(installed.status, 0) << describe(installed);
    return root;
}

fs::path libraryDir(const fs::path &root) {
    for (const char *candidate : {"lib", "lib64", "lib/x86_64-linux-gnu"})
        if (fs::exists(root / candidate / "libqelrtp.so")) return root / candidate;
    return root / "lib";
}

struct Consumer {
    const char *name;
    const char *source;
    const char *compiler;
};

const Consumer kConsumers[] = {{"consumer_c", "consumer.c", QELRTP_C_COMPILER},
                               {"consumer_cpp", "consumer.cpp", QELRTP_CXX_COMPILER}};

TEST(InstalledTree, HoldsHeadersLibraryWithSonameLinksAndPackageFiles) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const fs::path root = installTree(dir);
    const fs::path lib = libraryDir(root);
    EXPECT_TRUE(fs::exists(root / "include/qelrtp.h"));
    for (const char *header : {"qelcore.h", "qelrtp_types.h", "qelrtp_rtp.h", "qelrtp_rtcp.h", "qelrtp_payload.h"})
        EXPECT_TRUE(fs::exists(root / "include" / header)) << header;
    ASSERT_TRUE(fs::is_regular_file(lib / "libqelrtp.so.4.2.0"));
    EXPECT_EQ(fs::read_symlink(lib / "libqelrtp.so.4"), "libqelrtp.so.4.2.0");
    EXPECT_EQ(fs::read_symlink(lib / "libqelrtp.so"), "libqelrtp.so.4");
    EXPECT_TRUE(fs::exists(lib / "cmake/qelrtp/qelrtpConfig.cmake"));
    EXPECT_TRUE(fs::exists(lib / "cmake/qelrtp/qelrtpConfigVersion.cmake"));
    EXPECT_TRUE(fs::exists(lib / "pkgconfig/qelrtp.pc"));
    // The library's SONAME is the name of the link a program records.
    const Outcome dynamic = run({"objdump", "-p", (lib / "libqelrtp.so.4.2.0").string()}, dir.path(), "objdump", 20);
    EXPECT_NE(dynamic.out.find("SONAME               libqelrtp.so.4"), std::string::npos) << dynamic.out;
}

TEST(InstalledTree, ConsumersBuildWithTheCMakePackage) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const fs::path root = installTree(dir);
    const fs::path build = dir / "consumer-build";
    const Outcome configured =
        run({QELRTP_CMAKE, "-S", kConsumerSource, "-B", build.string(), "-G", QELRTP_GENERATOR,
             "-DCMAKE_PREFIX_PATH=" + root.string(), "-DCMAKE_C_COMPILER=" QELRTP_C_COMPILER,
             "-DCMAKE_CXX_COMPILER=" QELRTP_CXX_COMPILER, "-DCMAKE_C_FLAGS=" + kSanitizeFlags,
             "-DCMAKE_CXX_FLAGS=" + kSanitizeFlags, "-DCMAKE_EXE_LINKER_FLAGS=" + kSanitizeFlags},
            dir.path(), "configure", 60);
    ASSERT_EQ(configured.status, 0) << describe(configured);
    const Outcome built = run({QELRTP_CMAKE, "--build", build.string()}, dir.path(), "build", 120);
    ASSERT_EQ(built.status, 0) << describe(built);
    for (const Consumer &consumer : kConsumers) {
        // The imported target carries the library's place: no LD_LIBRARY_PATH needed.
        const Outcome ran = run({(build / consumer.name).string()}, dir.path(), consumer.name, 20);
        EXPECT_EQ(ran.status, 0) << consumer.name << ": " << describe(ran);
        EXPECT_NE(ran.out.find("qelrtp 4.2.0.0"), std::string::npos) << ran.out;
    }
}

TEST(InstalledTree, PackageVersionFileAcceptsThisMajorOnly) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const fs::path root = installTree(dir);
    struct Wanted {
        const char *version;
        bool found;
    };
    for (const Wanted wanted : {Wanted{"4.0", true}, Wanted{"4.3", false}, Wanted{"5.0", false}, Wanted{"3.0", false}}) {
        const fs::path build = dir / (std::string("wants-") + wanted.version);
        const Outcome configured = run({QELRTP_CMAKE, "-S", kConsumerSource, "-B", build.string(), "-G",
                                        QELRTP_GENERATOR, "-DCMAKE_PREFIX_PATH=" + root.string(),
                                        std::string("-DQELRTP_WANTED_VERSION=") + wanted.version},
                                       dir.path(), std::string("configure-") + wanted.version, 60);
        EXPECT_EQ(configured.status == 0, wanted.found) << wanted.version << ": " << describe(configured);
    }
}

TEST(InstalledTree, ConsumersBuildWithPkgConfig) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const fs::path root = installTree(dir);
    const fs::path lib = libraryDir(root);
    const std::string pkgConfigPath = "PKG_CONFIG_PATH=" + (lib / "pkgconfig").string();
    const Outcome version = run({"pkg-config", "--modversion", "qelrtp"}, dir.path(), "modversion", 10, {pkgConfigPath});
    EXPECT_EQ(version.out, "4.2.0\n") << describe(version);

    for (const Consumer &consumer : kConsumers) {
        const fs::path program = dir / consumer.name;
        const std::string command = std::string(consumer.compiler) + " " + kSanitizeFlags + " $(pkg-config --cflags qelrtp) " +
                                    kConsumerSource + "/" + consumer.source + " -o " + program.string() +
                                    " $(pkg-config --libs qelrtp)";
        const Outcome built = run({"sh", "-c", command}, dir.path(), std::string("cc-") + consumer.name, 60, {pkgConfigPath});
        ASSERT_EQ(built.status, 0) << command << "\n" << describe(built);
        const Outcome ran = run({program.string()}, dir.path(), consumer.name, 20, {"LD_LIBRARY_PATH=" + lib.string()});
        EXPECT_EQ(ran.status, 0) << consumer.name << ": " << describe(ran);
        EXPECT_NE(ran.out.find("qelrtp 4.2.0.0"), std::string::npos) << ran.out;
    }
}

TEST(DebianPackage, HoldsTheLibraryTheDevelopmentFilesAndTheTool) {
    QELRTP_REQUIRE_TOOL();
    ScratchDir dir;
    const Outcome packed = run({QELRTP_CPACK, "-G", "DEB", "--config", kBuildDir + "/CPackConfig.cmake", "-B",
                                dir.path().string()},
                               dir.path(), "cpack", 120);
    ASSERT_EQ(packed.status, 0) << describe(packed);
    const fs::path package = dir / "qelrtp_4.2.0_amd64.deb";
    ASSERT_TRUE(fs::exists(package)) << describe(packed);

    const Outcome fields = run({"dpkg-deb", "-f", package.string(), "Package", "Version", "Depends"}, dir.path(),
                               "fields", 20);
    EXPECT_NE(fields.out.find("Package: qelrtp"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("Version: 4.2.0"), std::string::npos) << fields.out;
    for (const char *dependency : {"libspandsp2", "libsndfile1", "libsamplerate0"})
        EXPECT_NE(fields.out.find(dependency), std::string::npos) << fields.out;

    const fs::path root = dir / "unpacked";
    const Outcome unpacked = run({"dpkg", "-x", package.string(), root.string()}, dir.path(), "unpack", 60);
    ASSERT_EQ(unpacked.status, 0) << describe(unpacked);
    const fs::path lib = libraryDir(root / "usr");
    EXPECT_TRUE(fs::is_regular_file(lib / "libqelrtp.so.4.2.0"));
    EXPECT_EQ(fs::read_symlink(lib / "libqelrtp.so.4"), "libqelrtp.so.4.2.0");
    EXPECT_EQ(fs::read_symlink(lib / "libqelrtp.so"), "libqelrtp.so.4");
    EXPECT_TRUE(fs::exists(root / "usr/include/qelrtp.h"));
    EXPECT_TRUE(fs::exists(lib / "cmake/qelrtp/qelrtpConfig.cmake"));
    EXPECT_TRUE(fs::exists(lib / "pkgconfig/qelrtp.pc"));
    const std::string pc = readFile(lib / "pkgconfig/qelrtp.pc");
    EXPECT_NE(pc.find("Version: 4.2.0"), std::string::npos) << pc;

    // The tool finds the library beside it wherever the tree is unpacked.
    const fs::path tool = root / "usr/bin/qelrtp";
    ASSERT_TRUE(fs::exists(tool));
    const Outcome ran = run({tool.string(), "--version"}, dir.path(), "tool-version", 20);
    EXPECT_EQ(ran.status, 0) << describe(ran);
    EXPECT_NE(ran.out.find("qelrtp 4.2.0.0"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace tooltest
