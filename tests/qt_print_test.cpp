// A failed assertion on Qt's strings shows their text.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "tests/support/qt_print.h"

namespace {

TEST(QtPrint, StringsPrintTheirText)
{
    const struct {
        QString text;
        const char *printed;
    } cases[] = {
        {QString(), "\"\""},
        {QStringLiteral("abc"), "\"abc\""},
        {QStringLiteral("没有检测到设备！"), "\"没有检测到设备！\""},
        {QStringLiteral("a\"b\\c"), "\"a\\\"b\\\\c\""},
        {QStringLiteral("line\nnext\tcell"), "\"line\\nnext\\tcell\""},
        {QString::fromUtf8("\x01\x1f\x7f"), "\"\\u{1}\\u{1f}\\u{7f}\""},
        // A character outside the basic plane is two UTF-16 units.
        {QString::fromUtf8("\xf0\x9f\x93\x81"), "\"\xf0\x9f\x93\x81\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(testing::PrintToString(c.text), c.printed) << c.printed;
}

TEST(QtPrint, ListsPrintEachText)
{
    // The inner spaces appear only when there is an element; each element is quoted and escaped as
    // a single string would be.
    EXPECT_EQ(testing::PrintToString(QStringList()), "{}");
    EXPECT_EQ(testing::PrintToString(QStringList{QStringLiteral("扇区")}), "{ \"扇区\" }");
    EXPECT_EQ(testing::PrintToString(QStringList{QStringLiteral("a"), QString(), QStringLiteral("b\n")}),
              "{ \"a\", \"\", \"b\\n\" }");
}

TEST(QtPrint, FailedEqualityShowsBothTexts)
{
    // The macro looks for one substring in the failure message, so the same comparison runs twice,
    // once for each side's text. Its statement cannot use local variables, hence the literals.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(QStringLiteral("恢复完成"), QStringLiteral("恢复失败")), "\"恢复失败\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(QStringLiteral("恢复完成"), QStringLiteral("恢复失败")), "\"恢复完成\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(QStringList{QStringLiteral("甲")}, QStringList{QStringLiteral("乙")}),
                            "{ \"乙\" }");
}

} // namespace
