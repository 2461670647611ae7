#pragma once

#include <QApplication>
#include <QTest>
#include <cstring>

// main() of a test that also plays the program itself in a child process, so that it can see
// the program end: started with `flag` and `extraArguments` more, it runs `program`; otherwise
// the test cases of `Test`.
template <typename Test>
int TestOrChildProgram(int argc, char** argv, const char* flag, int extraArguments,
                       int (*program)(int, char**))
{
    if (argc == 2 + extraArguments && std::strcmp(argv[1], flag) == 0)
        return program(argc, argv);
    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}
