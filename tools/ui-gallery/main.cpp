// velto-ui-gallery --out DIR [--only NAME]: renders every screen state of the gallery table to
// DIR/<state>-<light|dark>.png. Each picture is made by a child process of its own, so no state
// inherits another's files, environment or palette; a state that does not load, does not reach
// its state or renders empty fails the run.
#include "galleryentries.h"
#include "gallerysession.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QProcess>
#include <QStyle>
#include <QStyleFactory>
#include <QTextStream>

using namespace velto::gallery;

namespace {

// One static stream, so every message goes through the same buffer; Qt::endl flushes each line.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x1e, 0x1e, 0x1e), base(0x2a, 0x2a, 0x2a), text(0xec, 0xec, 0xec);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x32));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
    // The 3-D roles a dark desktop sets too; left at their light defaults, styled controls that
    // draw with them (scroll bars, spinners) would show light shapes on the dark window.
    p.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4a));
    p.setColor(QPalette::Midlight, QColor(0x3a, 0x3a, 0x3a));
    p.setColor(QPalette::Mid, QColor(0x2a, 0x2a, 0x2a));
    p.setColor(QPalette::Dark, QColor(0x14, 0x14, 0x14));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x0a, 0x84, 0xff));
    // Disabled text roles are set separately; the colours above apply to all colour groups.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    return p;
}

// Whether anything was drawn: enough pixels differ from the top-left corner's colour.
bool hasContent(const QImage& image)
{
    // Anything smaller than 10 × 10 pixels counts as empty.
    if (image.isNull() || image.width() < 10 || image.height() < 10)
        return false;
    // The top-left pixel is taken as the background colour.
    const QRgb background = image.pixel(0, 0);
    int differing = 0;
    // Samples every second pixel in both directions, a quarter of the image. For example, 1100 ×
    // 780 gives 550 × 390 = 214500 samples, of which more than 200 must differ.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            if (image.pixel(x, y) != background)
                ++differing;
    return differing > 200;
}

// Child-side work for one picture. It returns 2 for an unknown name and 1 when set-up, the content
// check or saving fails; 0 means the PNG was written.
int renderOne(const QString& name, const QString& theme, const QString& outDir)
{
    const QList<GalleryEntry> entries = galleryEntries();
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const GalleryEntry& e) { return e.name == name; });
    if (entry == entries.end()) {
        out() << "no such state: " << name << Qt::endl;
        return 2;
    }
    GallerySession session;
    if (!entry->setUp(session)) {
        out() << name << ": did not reach its state: " << session.error << ' ' << session.ui().errors() << Qt::endl;
        return 1;
    }
    const QImage image = session.render();
    if (!hasContent(image)) {
        out() << name << ": rendered empty" << Qt::endl;
        return 1;
    }
    // For example, "dashboard" in dark theme becomes "<out>/dashboard-dark.png".
    const QString file = QDir(outDir).filePath(name + QLatin1Char('-') + theme + QStringLiteral(".png"));
    if (!image.save(file)) {
        out() << name << ": cannot write " << file << Qt::endl;
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder for the pictures."), QStringLiteral("DIR"));
    const QCommandLineOption onlyOption(QStringLiteral("only"), QStringLiteral("Render the states whose name contains TEXT."),
                                        QStringLiteral("TEXT"));
    const QCommandLineOption stateOption(QStringLiteral("state"), QStringLiteral("(internal) render one state."),
                                         QStringLiteral("NAME"));
    const QCommandLineOption themeOption(QStringLiteral("theme"), QStringLiteral("(internal) light or dark."),
                                         QStringLiteral("THEME"), QStringLiteral("light"));
    const QCommandLineOption iconOption(QStringLiteral("app-icon"),
                                        QStringLiteral("Write the application icon as a 1024-pixel PNG to FILE."),
                                        QStringLiteral("FILE"));
    parser.addOptions({outOption, onlyOption, stateOption, themeOption, iconOption});
    // Also handles --help itself and exits there.
    parser.process(application);
    // Checked before --out, so the icon can be written without an output folder.
    if (parser.isSet(iconOption)) {
        // The bundle icon's source picture, drawn from the same artwork as the window's icon.
        QSvgRenderer renderer(QStringLiteral(":/qt/qml/Velto/Ui/icons/velto.svg"));
        // The SVG is drawn onto a cleared transparent 1024 × 1024 canvas.
        QImage icon(1024, 1024, QImage::Format_ARGB32_Premultiplied);
        icon.fill(Qt::transparent);
        QPainter painter(&icon);
        renderer.render(&painter);
        painter.end();
        // isValid is false when the SVG resource could not be loaded; writing the file or loading
        // the SVG failing both give exit code 1.
        return renderer.isValid() && icon.save(parser.value(iconOption)) ? 0 : 1;
    }
    if (!parser.isSet(outOption)) {
        out() << "usage: velto-ui-gallery --out DIR [--only TEXT]" << Qt::endl;
        return 2;
    }
    const QString outDir = parser.value(outOption);
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(outDir)) {
        out() << "cannot create " << outDir << Qt::endl;
        return 1;
    }

    // --state is the child mode, set only by the parent's command line below.
    if (parser.isSet(stateOption)) {
        const QString theme = parser.value(themeOption);
        // Fusion is set in the child so both themes use the same style, and so that palette roles
        // apply.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // Light uses the style's own standard palette; any other theme value than "dark" also gets
        // it.
        QApplication::setPalette(theme == QLatin1String("dark") ? darkPalette() : QApplication::style()->standardPalette());
        return renderOne(parser.value(stateOption), theme, outDir);
    }

    int failures = 0, rendered = 0;
    for (const GalleryEntry& entry : galleryEntries()) {
        // A substring match: for example, "--only wizard" runs every "wizard-…" state in both
        // themes.
        if (parser.isSet(onlyOption) && !entry.name.contains(parser.value(onlyOption)))
            continue;
        for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
            QProcess child;
            child.setProcessChannelMode(QProcess::MergedChannels);
            // Starts this same executable again in child mode, one process per state and theme.
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--out"), outDir, QStringLiteral("--state"), entry.name, QStringLiteral("--theme"), theme});
            // Each child gets up to two minutes.
            const bool finished = child.waitForFinished(120000);
            // The merged channels mean the log holds both stdout and stderr; it is printed only
            // for a failed picture.
            const QString log = QString::fromUtf8(child.readAll()).trimmed();
            const bool ok = finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
            out() << (ok ? "ok     " : "FAILED ") << entry.name << '-' << theme << Qt::endl;
            if (!ok) {
                ++failures;
                // A child still running after the timeout is killed before the next one starts.
                if (!finished)
                    child.kill();
                out() << log << Qt::endl;
            } else {
                ++rendered;
            }
        }
    }
    out() << rendered << " pictures in " << outDir << ", " << failures << " failed" << Qt::endl;
    // A run that renders nothing fails as well, for example when --only matches no state.
    return failures == 0 && rendered > 0 ? 0 : 1;
}
