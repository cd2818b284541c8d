#include <QCoreApplication>
#include <gtest/gtest.h>

// The engine runs where a Qt application object exists (the command line and the
// desktop program both create one); the tests do the same.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
