/*
 * Checks the link colour helpers and their use in the main window. RelativeLuminance and
 * ContrastRatio are compared with known WCAG 2 figures in both argument orders. LinkColourOn is
 * run over light, dark and coloured backgrounds: it must always meet LinkMinimumContrast, keep
 * pure blue exactly on the light rows, and LinkColour must give the same colour for a palette with
 * that Window colour. Last, the short URL label is built under a dark application palette and its
 * text must read against the window's background.
 */
#include "app/FormSetup.h"
#include "app/LinkColour.h"
#include "app/MainForm.h"

#include "AppTestSupport.h"
#include "ui_MainForm.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QTest>

using namespace snipwise;
using namespace snipwise::app;

class TestLinkColour : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void luminanceAndContrast_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("luminanceA");
        QTest::addColumn<double>("ratio");
        // Figures of the WCAG 2 formulas.
        QTest::newRow("white on black") << QColor(Qt::white) << QColor(Qt::black) << 1.0 << 21.0;
        // Blue's luminance is just its 0.0722 weight; the ratio is (1 + 0.05) / (0.0722 + 0.05) =
        // 1.05 / 0.1222 ≈ 8.59.
        QTest::newRow("blue on white") << QColor(0, 0, 255) << QColor(Qt::white) << 0.0722 << 8.59;
        QTest::newRow("grey 118 on white")
            << QColor(118, 118, 118) << QColor(Qt::white) << 0.1812 << 4.54;
        // 0x35 is 53/255 ≈ 0.208, which linearises to about 0.0356, so the ratio is (0.0722 +
        // 0.05) / (0.0356 + 0.05) ≈ 1.43: pure blue does not read on this grey.
        QTest::newRow("blue on a dark grey")
            << QColor(0, 0, 255) << QColor(0x35, 0x35, 0x35) << 0.0722 << 1.43;
        // Equal colours always give a ratio of 1, whatever their luminance.
        QTest::newRow("same colour")
            << QColor(0x80, 0x80, 0x80) << QColor(0x80, 0x80, 0x80) << 0.2159 << 1.0;
    }

    void luminanceAndContrast()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, luminanceA);
        QFETCH(double, ratio);
        // Tolerances match the rounding of the figures: luminance to four places, ratio to two.
        QVERIFY(qAbs(RelativeLuminance(a) - luminanceA) < 0.0005);
        QVERIFY(qAbs(ContrastRatio(a, b) - ratio) < 0.005);
        // Swapping the arguments must give the same ratio, so the helper orders the lighter colour
        // first itself.
        QVERIFY(qAbs(ContrastRatio(b, a) - ratio) < 0.005);
    }

    void linkColourReads_data()
    {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<bool>("pureBlue");
        QTest::newRow("white") << QColor(Qt::white) << true;
        QTest::newRow("Fusion's light button") << QColor(0xef, 0xef, 0xef) << true;
        // The lightest grey in the rows on which pure blue is still expected to be kept.
        QTest::newRow("light enough grey") << QColor(0xbc, 0xbc, 0xbc) << true;
        QTest::newRow("qt6ct dark") << QColor(0x35, 0x35, 0x35) << false;
        QTest::newRow("Breeze dark") << QColor(0x31, 0x36, 0x3b) << false;
        QTest::newRow("black") << QColor(Qt::black) << false;
        QTest::newRow("middling grey") << QColor(0x80, 0x80, 0x80) << false;
        QTest::newRow("dark blue") << QColor(0, 0, 0x80) << false;
        // Pure blue on itself has a ratio of 1, so it cannot be kept even though it is blue.
        QTest::newRow("pure blue itself") << QColor(0, 0, 255) << false;
    }

    void linkColourReads()
    {
        QFETCH(QColor, background);
        QFETCH(bool, pureBlue);
        const QColor link = LinkColourOn(background);
        QVERIFY2(ContrastRatio(link, background) >= LinkMinimumContrast,
            qPrintable(link.name() + QStringLiteral(" on ") + background.name()));
        // Pure blue is kept exactly on the rows marked true and replaced on all others.
        QCOMPARE(link == QColor(0, 0, 255), pureBlue);
        QPalette palette;
        palette.setColor(QPalette::Window, background);
        // LinkColour must read the palette's Window role and agree with LinkColourOn.
        QCOMPARE(LinkColour(palette), link);
    }

    void darkBackgroundsGetALighterBlue()
    {
        const QColor link = LinkColourOn(QColor(0x35, 0x35, 0x35));
        QCOMPARE(link.blue(), 255);
        QCOMPARE(link.red(), link.green());
        // Full blue with equal, smaller red and green: a lighter blue, not white.
        QVERIFY(link.red() < 255);
    }

    // The window paints its background in the button colour; the label is
    // drawn on it in a colour that reads under a dark theme.
    void mainWindowUnderADarkTheme()
    {
        // The application palette is shared by everything after this test, so it is saved here and
        // restored at the end.
        const QPalette saved = QApplication::palette();
        QPalette dark;
        for (const auto role : { QPalette::Window, QPalette::Button, QPalette::Base })
            dark.setColor(role, QColor(0x35, 0x35, 0x35));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::ButtonText, Qt::white);
        QApplication::setPalette(dark);
        TestPlatform test;
        {
            TMainForm form(test.platform);
            const QLabel *label = form.ui().lblShortURL;
            const QColor text = label->palette().color(label->foregroundRole());
            // The background is whatever role the window paints with, not assumed to be Window.
            const QColor back = form.palette().color(form.backgroundRole());
            QVERIFY2(ContrastRatio(text, back) >= LinkMinimumContrast, qPrintable(text.name()));
        }
        QApplication::setPalette(saved);
    }
};

SNIPWISE_GUI_TEST_MAIN(TestLinkColour)
#include "tst_linkcolour.moc"
