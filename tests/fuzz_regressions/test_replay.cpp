// Every input the fuzzers were seeded with or once broke on, fed again through the
// check its fuzz target runs. A check fails by throwing: a broken property
// (InvariantViolation) or an exception its input path must not let out.
#include "fuzz_checks.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <ostream>
#include <typeinfo>

namespace fuzzcheck {
// Test names and messages show the check by name.
void PrintTo(const CheckEntry& check, std::ostream* os)
{
    *os << check.name;
}
} // namespace fuzzcheck

namespace {

std::vector<fuzzcheck::CheckEntry> allChecks()
{
    std::vector<fuzzcheck::CheckEntry> checks = fuzzcheck::engine_checks();
#ifdef HAVE_FEED_CHECK
    checks.push_back({ "feed", fuzzcheck::check_feed });
#endif
    return checks;
}

class Replay : public ::testing::TestWithParam<fuzzcheck::CheckEntry> {
protected:
    static void SetUpTestSuite() { fuzzcheck::quiet_console(); }

    // Runs every file of fuzz/<kind>/<check>/; returns how many there were.
    int replay(const char* kind)
    {
        const QDir dir(QStringLiteral(FUZZ_DATA_DIR "/%1/%2").arg(kind, GetParam().name));
        int count = 0;
        for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile f(dir.filePath(name));
            EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
            const QByteArray bytes = f.readAll();
            ++count;
            SCOPED_TRACE(std::string(kind) + "/" + GetParam().name + "/" + name.toStdString());
            try {
                GetParam().fn(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
            } catch (const fuzzcheck::InvariantViolation& e) {
                ADD_FAILURE() << "invariant violated: " << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "exception not allowed here (" << typeid(e).name() << "): " << e.what();
            }
        }
        return count;
    }
};

// The seeds are the known-good shapes of each input; the regressions are inputs that
// once broke the program (and inputs for faults fixed before fuzzing met them).
TEST_P(Replay, SavedInputsHold)
{
    const int seeds = replay("corpus");
    replay("regressions");
    EXPECT_GT(seeds, 0) << "no seed inputs for " << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Checks, Replay, ::testing::ValuesIn(allChecks()),
    [](const ::testing::TestParamInfo<fuzzcheck::CheckEntry>& info) { return std::string(info.param.name); });

} // namespace
