#include "app/Legacy/OlderWebWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineHistory>

#include "app/WebProfile.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Legacy/LegacyPageQuery.h"
#include "gelmora/Service/Params/TsParamsDirectory.h"
#include "gelmora/Service/Web/TsHttpHelper.h"
#include "ui/Application/Collaborators.h"
#include "ui/Application/ScreenRegistry.h"
#include "ui/Kit/Images.h"
#include "ui/Legacy/LegacyContext.h"
#include "ui/Legacy/MainWindow.h"

namespace gelmora::app {

namespace {

std::string storedText(const char* key) {
  auto v = TsParamsDirectory::getValue(key);
  if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return {};
}

bool hostIn(const QString& host, const char* key) {
  auto list = TsParamsDirectory::getNSDictionaryValue(key);
  if (!list || !list->is_array()) return false;
  for (const auto& entry : *list) {
    if (!entry.is_string()) continue;
    QUrl u(QString::fromStdString(LegacyPageQuery::withScheme(entry.get<std::string>())));
    if (!u.host().isEmpty() && u.host().compare(host, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

std::unique_ptr<OlderWebWindow>& feedbackSlot() {
  static auto* slot = new std::unique_ptr<OlderWebWindow>;
  return *slot;
}

}  // namespace

bool OlderWebWindow::olderHostAllowed(const std::string& url) {
  QUrl u(QString::fromStdString(url));
  const QString scheme = u.scheme().toLower();
  if (u.host().isEmpty() || (scheme != "http" && scheme != "https")) return false;
  const QString host = u.host();
  for (int i : {1, 2}) {
    if (host.compare(QString::fromStdString(ui::LegacyContext::fallbackHost(i)),
                     Qt::CaseInsensitive) == 0) {
      return true;
    }
  }
  return hostIn(host, "domain_list") || hostIn(host, "pay_list");
}

OlderWebWindow::OlderWebWindow(LegacyWebVariant variant, QWidget* parent)
    : QWidget(parent, Qt::Window), variant_(variant) {
  setObjectName(LegacyPageCommands::className(variant));
  const QString title = QString::fromStdString(LegacyPageCommands::title(variant));
  setWindowTitle(title);
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName("titleBar");
  bar->setAttribute(Qt::WA_StyledBackground);
  bar->setStyleSheet("QWidget#titleBar { background: #1f2233; } QLabel { color: #ffffff; }");
  auto* bl = new QHBoxLayout(bar);
  auto* back = new QPushButton(QStringLiteral("返回"), bar);
  back->setObjectName("btnBack");
  connect(back, &QPushButton::clicked, this, [this] { OnBackClick(); });
  btnBack_ = back;
  imageLogo_ = new QLabel(bar);
  imageLogo_->setObjectName("imageLogo");
  imageLogo_->setPixmap(
      ui::Images::named("ic_logo").scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  // The back control and the logo take turns in one place.
  for (QWidget* w : {btnBack_, static_cast<QWidget*>(imageLogo_)}) {
    QSizePolicy p = w->sizePolicy();
    p.setRetainSizeWhenHidden(true);
    w->setSizePolicy(p);
  }
  imageLogo_->hide();
  title_ = new QLabel(title, bar);
  title_->setObjectName("LabelTitle");
  bl->addWidget(back);
  bl->addWidget(imageLogo_);
  bl->addWidget(title_, 1);
  layout->addWidget(bar);

  const auto methods = LegacyPageCommands::hasWithReturn(variant)
                           ? PageBridge::Methods::WithReturnActing
                           : PageBridge::Methods::InvokeOnly;
  page_ = new PageBridge(
      methods, [this](const QString& name, const QString& value) { pageCommand(name, value); },
      this);
  page_->setWithReturnHandler(
      [this](const QString& name, const QString& value) { pageCommand(name, value, true); });
  page_->setAlsoAllowed(&OlderWebWindow::olderHostAllowed);
  webView_ = new QWebEngineView(this);
  webView_->setObjectName(variant == LegacyWebVariant::FeedBackB ||
                                  variant == LegacyWebVariant::Share
                              ? "webView"
                              : "webViewOfRecharge");
  // The bridge sits on the view the page is loaded into.
  webView_->setPage(page_);
  layout->addWidget(webView_, 1);
  {
    // Hidden during a back step, the page keeps its place.
    QSizePolicy p = webView_->sizePolicy();
    p.setRetainSizeWhenHidden(true);
    webView_->setSizePolicy(p);
  }
  resize(650, 680);

  if (variant == LegacyWebVariant::Share) {
    // Until a page is committed there is no history: the logo, no back control.
    btnBack_->hide();
    imageLogo_->show();
    IsClickGoBack_ = false;
    // The engine reports a committed page by its new address; a page of the same address (the
    // reload, a step back onto an equal address) only by its finished load.
    connect(page_, &QWebEnginePage::urlChanged, this, [this] { didCommitLoad(); });
    connect(page_, &QWebEnginePage::loadFinished, this, [this] { didCommitLoad(); });
  }

  // Opening: the page address under the window's key (scheme added when missing).
  std::string stored = storedText(LegacyPageCommands::pageKey(variant));
  address_ =
      stored.empty() ? QString() : QString::fromStdString(LegacyPageQuery::withScheme(stored));
  if (!address_.isEmpty()) webView_->load(QUrl(address_));
}

OlderWebWindow::~OlderWebWindow() {
  // The page goes before the view that shows it.
  webView_->setPage(nullptr);
  delete page_.data();
}

void OlderWebWindow::pageCommand(const QString& name, const QString& value, bool withReturn) {
  if (LegacyPageCommands::hasWithReturn(variant_)) {
    gelmora::logLine(
        std::string(withReturn ? "InvokeFromJavascriptWithReturn" : "InvokeFromJavascript") +
        " operationName:" + name.left(64).toStdString() + " value" + value.left(64).toStdString());
  }
  ui::MainWindow* main = ui::MainWindow::Main();
  auto result = LegacyPageCommands::dispatch(variant_, name.toStdString(), value.toStdString(),
                                             main, withReturn);
  if (result.title) title_->setText(QString::fromStdString(*result.title));
  if (result.close) {
    closingByCommand_ = true;
    close();
    closingByCommand_ = false;
  }
}

void OlderWebWindow::OnBackClick() {
  if (!webView_->history()->canGoBack()) return;
  if (variant_ == LegacyWebVariant::Share) {
    // Hidden until the first page is reached again and reloaded (didCommitLoad).
    IsClickGoBack_ = true;
    backFrom_ = page_->url();
    backTo_ = webView_->history()->backItem().url();
    webView_->back();
    webView_->hide();
    return;
  }
  webView_->back();
}

void OlderWebWindow::didCommitLoad() {
  gelmora::logLine("didCommitLoadForFrame Title:" + page_->title().left(64).toStdString());
  // The history counts a back step from its start, while events of the page being left may still
  // come: the step has landed once the page left that address (or, back onto an equal address,
  // once its load ended).
  const bool landed = page_->url() != backFrom_ || (backTo_ == backFrom_ && !page_->isLoading());
  if (webView_->history()->canGoBack()) {
    btnBack_->show();
    imageLogo_->hide();
    // A back step that lands on a page with history still shows it (no reload there).
    if (IsClickGoBack_ && landed) {
      IsClickGoBack_ = false;
      webView_->show();
    }
    return;
  }
  btnBack_->hide();
  imageLogo_->show();
  if (IsClickGoBack_) {
    if (!landed) return;
    IsClickGoBack_ = false;
    webView_->reload();
  }
  webView_->show();
}

void OlderWebWindow::closeEvent(QCloseEvent* event) {
  // The main window hears once of every way the top-up window ends.
  if (variant_ == LegacyWebVariant::Recharge && !closingByCommand_) {
    if (ui::MainWindow* main = ui::MainWindow::Main()) main->rechargeDone();
  }
  event->accept();
}

OlderWebWindow* OlderWebWindow::make(const std::string& className) {
  if (className == "FeedBackB") return new FeedBackB;
  if (className == "Feedback") return new Feedback;
  if (className == "Recharge") return new Recharge;
  if (className == "MyOrder") return new MyOrder;
  if (className == "Question") return new Question;
  if (className == "Share") return new Share;
  return nullptr;
}

void registerOlderWebWindows(ui::ScreenRegistry& registry) {
  registry.olderWebWindow.set(
      [](const std::string& name) -> QWidget* { return OlderWebWindow::make(name); });
}

void installFeedbackHook() {
  TsHttpHelper::setFeedbackHook([] {
    auto& slot = feedbackSlot();
    slot.reset(new FeedBackB);
    if (QWidget* active = QApplication::activeWindow()) {
      slot->move(active->geometry().center() - slot->rect().center());
    }
    slot->show();
    slot->raise();
  });
}

OlderWebWindow* keptFeedBackB() { return feedbackSlot().get(); }

}  // namespace gelmora::app
