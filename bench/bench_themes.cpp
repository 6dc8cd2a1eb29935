// Recolouring the dark sheet for the VS Code dark theme beside GNU sed doing
// the same 18 case-insensitive substitutions (goal: no slower), on the sheet
// itself (sed's start included, as a user's script would pay it) and on 200
// copies of it (the substitutions alone); both outputs must be equal. Then a
// theme switch with the main window open (an about page and a chat page in
// it), timed from the mode change until the window has repainted.
// Run offscreen (QT_QPA_PLATFORM=offscreen).

#include "bench/benchhome.h"
#include "core/settings/appsettings.h"
#include "ui/chat/chatpage.h"
#include "ui/settings/aboutpage.h"
#include "ui/theme/brandpalette.h"
#include "ui/theme/thememanager.h"
#include "ui/window/mainwindow.h"

#include "benchtiming.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Set by a recolouring whose output differs from sed's: the bench then exits
// non-zero.
bool gWrong = false;

constexpr int kRounds = 15;
constexpr int kCopies = 200;

// The sed script of the recolouring: its pairs in the order they apply.
QStringList sedScript(const BrandPalette &from, const BrandPalette &to)
{
    const auto order = [](const BrandPalette &p) {
        return QList<QColor>{p.onAccent, p.textBody, p.selection, p.panelAlt, p.onPrimary, p.primary,
                             p.inset,    p.danger,   p.success,   p.background, p.accent, p.accentHover,
                             p.textMuted, p.textSecondary, p.textStrong, p.border, p.surface, p.panel};
    };
    const QList<QColor> sources = order(from);
    const QList<QColor> targets = order(to);
    QStringList args;
    for (qsizetype i = 0; i < sources.size(); ++i)
        args << QStringLiteral("-e") << QStringLiteral("s/%1/%2/gI").arg(sources.at(i).name(), targets.at(i).name());
    return args;
}

bool runSed(const QStringList &script, const QString &input, const QByteArray &expected)
{
    QProcess sed;
    sed.start(QStringLiteral("sed"), script + QStringList{input});
    if (!sed.waitForFinished(60000) || sed.exitCode() != 0)
        return false;
    return sed.readAllStandardOutput() == expected;
}

void compareWithSed(const QString &label, const QString &sheet, const QTemporaryDir &dir)
{
    const BrandPalette from = BrandPalette::dark();
    const BrandPalette to = BrandPalette::vscodeDark();
    const QString input = dir.filePath(label + QStringLiteral(".qss"));
    QFile file(input);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        gWrong = true;
        return;
    }
    file.write(sheet.toUtf8());
    file.close();
    const QByteArray expected = ThemeManager::remapStylesheet(sheet, from, to).toUtf8();
    const QStringList script = sedScript(from, to);
    const BenchTiming::PairMs best = BenchTiming::bestPairMs(
        kRounds,
        [&] {
            // From the text on disk to the text out, as sed does.
            QFile in(input);
            if (!in.open(QIODevice::ReadOnly))
                return false;
            return ThemeManager::remapStylesheet(QString::fromUtf8(in.readAll()), from, to).toUtf8() == expected;
        },
        [&] { return runSed(script, input, expected); });
    std::printf("%-28s %8.1f KiB   remapStylesheet %8.3f ms   sed %8.3f ms   ratio %.2fx%s\n", qPrintable(label),
                sheet.toUtf8().size() / 1024.0, best.first, best.second, best.first > 0 ? best.second / best.first : 0.0,
                best.first < 0 || best.second < 0 ? "   (outputs differ)" : "");
    gWrong = gWrong || best.first < 0 || best.second < 0;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    BenchHome::use(home.path());
    QApplication app(argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("sed")).isEmpty()) {
        std::fprintf(stderr, "GNU sed is missing\n");
        return 1;
    }
    const QString sheet = ThemeManager::styleSheetFor(ThemeManager::ResolvedTheme::Dark);
    QTemporaryDir dir;
    std::printf("Recolouring dark -> VS Code dark (best of %d)\n", kRounds);
    compareWithSed(QStringLiteral("dark sheet"), sheet, dir);
    compareWithSed(QStringLiteral("dark sheet x%1").arg(kCopies), sheet.repeated(kCopies), dir);

    AppSettings settings;
    settings.setThemeMode(AppSettings::ThemeMode::Dark);
    ThemeManager theme(&settings);
    theme.applyCurrentTheme();
    UiServices services;
    services.settings = &settings;
    services.theme = &theme;
    MainWindow window(services);
    window.resize(1440, 900);
    window.show();
    // The about and chat pages beside it, as a user has them open.
    QTabWidget tabs;
    tabs.setObjectName(QStringLiteral("editorTabs"));
    tabs.addTab(new AboutPage(services), QStringLiteral("About"));
    tabs.addTab(new ChatPage(services, QStringLiteral("bench")), QStringLiteral("Chat"));
    tabs.resize(1200, 800);
    tabs.show();
    QApplication::processEvents();
    const int widgets = int(window.findChildren<QWidget *>().size() + tabs.findChildren<QWidget *>().size());

    const AppSettings::ThemeMode cycle[] = {AppSettings::ThemeMode::Light, AppSettings::ThemeMode::VsCodeDark,
                                            AppSettings::ThemeMode::VsCodeLight, AppSettings::ThemeMode::Dark};
    std::printf("\nTheme switch with the main window open (%d widgets), best and worst of %d\n", widgets, kRounds);
    for (AppSettings::ThemeMode mode : cycle) {
        double best = -1;
        double worst = 0;
        for (int i = 0; i < kRounds; ++i) {
            settings.setThemeMode(AppSettings::ThemeMode::System);
            settings.setThemeMode(mode == AppSettings::ThemeMode::Dark ? AppSettings::ThemeMode::Light
                                                                       : AppSettings::ThemeMode::Dark);
            QApplication::processEvents();
            QElapsedTimer timer;
            timer.start();
            settings.setThemeMode(mode);
            QApplication::processEvents();
            (void)window.grab();
            const double ms = timer.nsecsElapsed() / 1e6;
            best = best < 0 ? ms : std::min(best, ms);
            worst = std::max(worst, ms);
        }
        std::printf("  to %-14s %8.2f ms   worst %8.2f ms\n",
                    qPrintable(QVariant::fromValue(theme.resolvedTheme()).toString()), best, worst);
    }
    if (gWrong) {
        std::printf("FAILED: an output differs from sed's above\n");
        return 1;
    }
    return 0;
}
