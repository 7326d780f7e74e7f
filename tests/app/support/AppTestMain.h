#pragma once

// The main of every application test: a home and XDG folders of its own, the
// offscreen platform unless the caller chose another, then the Qt Test object.
#include <QApplication>
#include <QtTest>

#include <cstdlib>

#include "tests/fixtures/TempDir.h"

#define QB_APP_TEST_MAIN(TestClass)                \
    int main(int argc, char** argv) {              \
        qb::test::isolateHome();                   \
        setenv("QT_QPA_PLATFORM", "offscreen", 0); \
        QApplication app(argc, argv);              \
        TestClass test;                            \
        return QTest::qExec(&test, argc, argv);    \
    }
