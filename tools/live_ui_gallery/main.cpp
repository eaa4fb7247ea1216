// live_ui_gallery --out DIR [--language en|fr|es] [--palette light|dark] [--screen WxH]: renders
// every gallery page offscreen into DIR/<page>.png, in the interface language given (English by
// default) and the desktop palette given (the style's own light one by default, or a dark one as
// qt6ct's dark schemes give), and checks it. Exits 0 when every page rendered at its width with
// all its expected parts (and none of its absent ones), no text cut or elided, no text below
// 4.5:1 against what is behind it and no Tab stop without a focus marker of 3:1 (the settings and
// setup pages are tried in their scrolling window, where the window's own stops count too); 1
// when a check failed, 2 on a usage or file error. With --screen only the settings and setup pages are rendered, each in its
// window fitted to a screen of that size (screen_windows.h), as DIR/<page>_WxH.png: the window
// must stay on the screen and all of its content be reachable by scrolling.
// --help (or -h) prints the usage and what each option does, exit 0.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPixmap>

#include <cstdio>
#include <string>
#include <vector>

#include "appkit/legibility.h"
#include "appkit/text_fit.h"
#include "foundation/bundle.h"
#include "gallery.h"
#include "screen_windows.h"
#include "qtdispatch/qt_main_executor.h"

namespace {

bool visiblePart(QWidget& root, const std::string& name) {
  auto* part = root.findChild<QWidget*>(QString::fromStdString(name));
  return part != nullptr && part->isVisibleTo(&root);
}

constexpr const char* kUsage =
    "usage: live_ui_gallery --out DIR [--language en|fr|es] [--palette light|dark] [--screen WxH]\n"
    "       live_ui_gallery --help | -h\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int help() {
  std::fputs(kUsage, stdout);
  std::fputs("\nRenders every page of the popover, settings and setup offscreen into DIR/<page>.png and checks\n"
             "each: rendered at its width with its parts, no text cut, text at 4.5:1 against what is behind\n"
             "it, a focus marker of 3:1 on every Tab stop.\n"
             "\n  --out DIR             where the pages go (made when missing)\n"
             "  --language en|fr|es   the interface language [en]\n"
             "  --palette light|dark  the desktop palette [light]\n"
             "  --screen WxH          only the settings and setup pages, each in its window fitted to a screen\n"
             "                        of that size (at least 320x240), as DIR/<page>_WxH.png\n"
             "  -h, --help            this text\n"
             "\nexit status: 0 every page passed, 1 a check failed, 2 a usage or file error.\n",
             stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  marlo::LiveInterfaceLanguage language = marlo::LiveInterfaceLanguage::en;
  QSize screen;  // valid with --screen
  bool dark = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return help();
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--language" && i + 1 < argc) {
      const auto named = marlo::fromRawValue<marlo::LiveInterfaceLanguage>(argv[++i]);
      if (!named) return usage();
      language = *named;
    } else if (arg == "--palette" && i + 1 < argc) {
      const std::string palette = argv[++i];
      if (palette != "light" && palette != "dark") return usage();
      dark = palette == "dark";
    } else if (arg == "--screen" && i + 1 < argc) {
      int w = 0, h = 0;
      char tail = 0;
      if (std::sscanf(argv[++i], "%5dx%5d%c", &w, &h, &tail) != 2 || w < 320 || h < 240) return usage();
      screen = QSize(w, h);
    } else {
      return usage();
    }
  }
  if (out.empty()) return usage();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (dark) QApplication::setPalette(appkit::darkDesktopPalette());
  dispatch::QtMainExecutor main;
  // The tables of the source tree in the language asked for, numbers as in the United States.
  const auto resources = foundation::Bundle::open(MARLO_LIVE_RESOURCES_DIR);
  if (!resources) {
    std::fprintf(stderr, "live_ui_gallery: no resources at %s\n", MARLO_LIVE_RESOURCES_DIR);
    return 2;
  }
  gallery::Context context{main, marlo::LiveStrings::forLanguage(*resources, language,
                                                                 marlo::LiveFormattingLocale::named("en_US"))};
  if (!QDir().mkpath(QString::fromStdString(out))) {
    std::fprintf(stderr, "live_ui_gallery: cannot create %s\n", out.c_str());
    return 2;
  }

  std::vector<gallery::Page> pages;
  if (!screen.isValid()) pages = gallery::popoverPages();
  const std::size_t firstWindowPage = pages.size();  // the settings and setup pages from here on
  for (auto provider : {&gallery::settingsPages, &gallery::setupPages}) {
    std::vector<gallery::Page> more = provider();
    pages.insert(pages.end(), more.begin(), more.end());
  }
  int failures = 0;
  for (std::size_t index = 0; index < pages.size(); ++index) {
    const gallery::Page& page = pages[index];
    gallery::Shot shot = page.make(context);
    QWidget& widget = *shot.widget;
    widget.ensurePolished();  // fonts and margins as they will be drawn
    QApplication::processEvents();
    // Sized as the popover and the settings window size their content: its width and the height
    // it needs there (a window's adjustSize would cap it at two thirds of the screen).
    std::vector<std::string> problems;
    QImage image;
    std::string file = page.file;
    if (screen.isValid()) {
      image = gallery::renderInWindow(widget, screen, problems);
      file.insert(file.rfind('.'), "_" + std::to_string(screen.width()) + "x" + std::to_string(screen.height()));
    } else {
      const QSize hint = widget.sizeHint().expandedTo(widget.minimumSize()).boundedTo(widget.maximumSize());
      widget.resize(hint.width(), widget.hasHeightForWidth() ? widget.heightForWidth(hint.width()) : hint.height());
      if (QLayout* layout = widget.layout()) layout->activate();
      image = widget.grab().toImage();
    }
    if (widget.width() != page.width) {
      problems.push_back("width " + std::to_string(widget.width()) + ", not " + std::to_string(page.width));
    }
    for (const std::string& part : page.parts) {
      if (!visiblePart(widget, part)) problems.push_back("no visible part '" + part + "'");
    }
    for (const std::string& part : page.absentParts) {
      if (visiblePart(widget, part)) problems.push_back("unexpected part '" + part + "'");
    }
    for (const std::string& cut : appkit::clippedTexts(widget)) problems.push_back("text cut: " + cut);
    const std::string path = out + "/" + file;
    if (!image.save(QString::fromStdString(path), "PNG")) problems.push_back("cannot write " + path);
    // Contrast is read from a grab of the page itself; the pages fitted to a screen were checked
    // for it in their own run (their focus was tried in the window, above).
    if (!screen.isValid()) {
      for (const std::string& low : appkit::lowContrastTexts(widget, image)) problems.push_back("low contrast: " + low);
      const std::vector<std::string> focusFaults = index >= firstWindowPage ? gallery::focusFaultsInWindow(widget)
                                                                           : appkit::controlsWithoutFocusMarker(widget);
      for (const std::string& focus : focusFaults) problems.push_back("focus: " + focus);
    }
    for (const std::string& problem : problems) std::fprintf(stderr, "%s: %s\n", file.c_str(), problem.c_str());
    std::printf("%s %dx%d %s\n", file.c_str(), image.width(), image.height(), problems.empty() ? "ok" : "FAILED");
    if (!problems.empty()) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
