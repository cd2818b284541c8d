#pragma once
// Shared by the checks of the cross-built stubs: small shell helpers, and a fixture
// that builds one stub's ELF and record once per test process, into a work folder
// of its own (ctest runs each case as its own process, in parallel).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace stubcheck {

inline std::string run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Chip names the stub ("esp8266"): stub/<name>/build.sh builds stub_<name>.elf.
template <class Chip> class CrossBuild : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int st = -1;
        run("xtensa-lx106-elf-gcc --version", &st);
        if (st != 0)
            return;
        work_ = std::string(Chip::kWorkDir) + "-" + std::to_string(getpid());
        record_ = work_ + "/stub_" + Chip::kName + ".c";
        run("rm -rf '" + work_ + "' && mkdir -p '" + work_ + "'");
        buildLog_ = run(
            std::string(LUMORIZER_SOURCE_DIR) + "/stub/" + Chip::kName + "/build.sh '" + work_ + "' '" + record_ + "'",
            &st);
        built_ = st == 0;
        haveTools_ = true;
    }

    static void TearDownTestSuite()
    {
        if (!work_.empty())
            run("rm -rf '" + work_ + "'");
    }

    void SetUp() override
    {
        if (!haveTools_)
            GTEST_SKIP() << "xtensa-lx106-elf-gcc not installed";
        ASSERT_TRUE(built_) << buildLog_;
    }

    static std::string elf() { return work_ + "/stub_" + Chip::kName + ".elf"; }

    // name -> (address, type letter)
    static std::map<std::string, std::pair<uint32_t, char>> symbols()
    {
        std::map<std::string, std::pair<uint32_t, char>> m;
        std::istringstream in(run("xtensa-lx106-elf-nm '" + elf() + "'"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string addr, type, name;
            if (l >> addr >> type >> name)
                m[name] = { uint32_t(std::stoul(addr, nullptr, 16)), type[0] };
        }
        return m;
    }

    static inline bool haveTools_ = false;
    static inline bool built_ = false;
    static inline std::string work_, record_, buildLog_;
};

} // namespace stubcheck
