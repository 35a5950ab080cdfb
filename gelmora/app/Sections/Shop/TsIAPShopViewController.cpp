/*
 * Builds the shop screen from a purchase view model and, on its first showing, covers it with a
 * web view holding the top-up page behind a PageBridge. Commands from that page land in
 * onPageCommand, which opens links, reacts to a payment, reloads the page or buys a store product
 * through the same buyAtIndex path as the native list. Every optional dependency comes from
 * TsIAPShopCollaborators and falls back to the application's own when unset. Model subscriptions
 * are kept in subscriptions_ and disposed in the destructor, and each callback checks a QPointer
 * so it does nothing once the widget is gone.
 */
#include "app/Sections/Shop/TsIAPShopViewController.h"

#include <QDialog>
#include <QPointer>

#include "app/Sections/Feedback/TsFeedbackWindow.h"
#include "app/Sections/Web/WebWindow.h"
#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/AppUserDefaults.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/Log.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Sections/Shop/TsIAPShopViewModel.h"
#include "gelmora/Services/TsAnalyticsService.h"
#include "ui/Application/Collaborators.h"
#include "ui/Application/Windows.h"
#include "ui/Kit/DRFlatButton.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/UiTiming.h"
#include "ui/Kit/ViewHelpers.h"
#include "ui/Sections/Root/TsRootViewController.h"

namespace {
constexpr int kSide = 400;
constexpr double kPayFeedbackDelaySeconds = 0.3;
}  // namespace

TsIAPShopViewController::TsIAPShopViewController(Collaborators c, QWidget* parent)
    : TsIAPShopView(parent), c_(std::move(c)) {
  // A collaborator's user wins over the application's; the view model is built on whichever is
  // chosen.
  TsUserController& user = c_.user ? *c_.user : ::app().user();
  model_ = TsIAPShopViewModel::create(user);
  gelmora::ui::setBackgroundColor(this, TsStyleSheet::sharedInstance().backgroundColor());
  resize(kSide, kSide);

  connect(finishButton(), &QAbstractButton::clicked, this, [this] { finishButtonClicked(); });
  setDelegate(this);

  QPointer<TsIAPShopViewController> weak(this);
  // The spinner follows the model's loading flag in both directions: shown and animated while
  // true, hidden and stopped while false.
  subscriptions_.add(model_->loading().signal().subscribeNext([weak](const bool& loading) {
    if (!weak) return;
    if (loading) {
      weak->loadingIndicator()->show();
      weak->loadingIndicator()->startAnimation();
    } else {
      weak->loadingIndicator()->hide();
      weak->loadingIndicator()->stopAnimation();
    }
  }));
  // Only completion rebuilds the list; a failed fetch leaves the list as it was, since no error
  // callback is given.
  subscriptions_.add(model_->fetchProducts().subscribeCompleted([weak] {
    if (weak) weak->updateWithProducts(weak->model_->products());
  }));

  // The refresh button reloads the top-up page; it stays hidden until the first showing, when it
  // is raised above the web view.
  homeBtn_ = new DRFlatButton(this);
  homeBtn_->setTitle(gelmora::ui::L10n::text("refresh_button"));
  homeBtn_->setTitleNormalColor(QColor(111, 107, 152));
  homeBtn_->setTitleHighlightColor(QColor(111, 107, 152));
  homeBtn_->setBackgroundNormalColor(QColor(Qt::transparent));
  homeBtn_->setBackgroundHighlightColor(QColor(Qt::transparent));
  homeBtn_->setBorderNormalColor(QColor(Qt::transparent));
  homeBtn_->setBorderHighlightColor(QColor(Qt::transparent));
  homeBtn_->setMomentary(true);
  QFont font = homeBtn_->font();
  font.setPixelSize(17);
  homeBtn_->setFont(font);
  homeBtn_->hide();
  connect(homeBtn_, &QAbstractButton::clicked, this, [this] { goHome(); });
  // Places the button now; the null event skips the base class handler.
  resizeEvent(nullptr);

  // What the screen does once built: the page (loaded once the screen is first shown, see
  // makeWeb), then the page event.
  goHome();
  // The top-up page event fires once per constructed screen; a collaborator replaces the
  // application's analytics call.
  if (c_.topupAnalytics)
    c_.topupAnalytics();
  else
    ::app().analytics().topupPage();
}

// Disposing ends the model subscriptions so none of their callbacks runs during or after
// destruction.
TsIAPShopViewController::~TsIAPShopViewController() { subscriptions_.dispose(); }

// Example: at 1000 by 700 the web view covers the whole screen and the button sits at (750, 120).
void TsIAPShopViewController::resizeEvent(QResizeEvent* event) {
  if (event) TsIAPShopView::resizeEvent(event);
  if (web_) web_->setGeometry(rect());
  // 750 from the left, 550 above the bottom edge: visible from 850 by 580 on.
  if (homeBtn_) homeBtn_->setGeometry(750, height() - 580, 100, 30);
}

void TsIAPShopViewController::makeWeb() {
  // The web engine comes up with the first page the user sees: a menu that is never switched to
  // the shop costs none of it.
  web_ = new QWebEngineView(this);
  // With WithReturn the page also gets InvokeFromJavascriptWithReturn, which only answers 1, so
  // commands reach onPageCommand through InvokeFromJavascript alone.
  page_ = new gelmora::app::PageBridge(
      gelmora::app::PageBridge::Methods::WithReturn,
      [this](const QString& name, const QString& value) { onPageCommand(name, value); }, web_);
  web_->setPage(page_);
  // The page's background takes the screen's colour, matching the native screen behind it.
  page_->setBackgroundColor(TsStyleSheet::sharedInstance().backgroundColor());
  web_->setGeometry(rect());
  // Hidden here; showEvent shows it, and goHome now loads the page because page_ exists.
  web_->hide();
  goHome();
}

void TsIAPShopViewController::showEvent(QShowEvent* event) {
  TsIAPShopView::showEvent(event);
  // Only the first show builds the web view; later shows change nothing here.
  if (appeared_) return;
  appeared_ = true;
  makeWeb();
  // Raising the view and then the button keeps the button over the page and the page over the
  // native list.
  web_->show();
  web_->raise();
  homeBtn_->show();
  homeBtn_->raise();
}

void TsIAPShopViewController::goHome() {
  std::string url;
  // A collaborator's address wins, otherwise the environment's; with no environment the address
  // stays empty and nothing loads.
  if (c_.topupURL) {
    url = c_.topupURL();
  } else if (auto env = ::app().env()) {
    url = env->TopupURL();
  }
  // Before the screen is first shown there is no page yet; it loads the top-up page when made.
  if (url.empty() || !page_) return;
  page_->load(QUrl(QString::fromStdString(url)));
}

void TsIAPShopViewController::finishButtonClicked() {
  QPointer<TsIAPShopViewController> weak(this);
  // Each click adds one more subscription to subscriptions_; all of them are released only by the
  // destructor.
  subscriptions_.add(model_->fetchProducts().subscribeCompleted([weak] {
    if (weak) weak->updateWithProducts(weak->model_->products());
  }));
}

void TsIAPShopViewController::didTouchedBuyButtonAtIndex(int64_t index, TsIAPShopView*) {
  buyAtIndex(index, false);
}

void TsIAPShopViewController::buyAtIndex(int64_t index, bool pageAsked) {
  const auto& products = model_->products();
  // An index outside the model's list is ignored, so it buys nothing.
  if (index < 0 || static_cast<size_t>(index) >= products.size()) return;
  QPointer<TsIAPShopViewController> weak(this);
  // On a paid purchase: refresh the user, reload the top-up page and close the sheet, if there is
  // one.
  auto done = [weak] {
    if (!weak) return;
    weak->refreshUser();
    // The page shows the paid account.
    weak->goHome();
    weak->dismiss();
  };
  // A purchase the page asked for and that did not end paid (cancelled, refused): the page,
  // which shows its payment as under way, starts over.
  std::function<void(const platform::reactive::Error&)> failed;
  // A purchase from the list that fails gets no error callback; only purchases the page asked for
  // reload the page.
  if (pageAsked)
    failed = [weak](const platform::reactive::Error&) {
      if (weak) weak->goHome();
    };
  // Subscribed with no value callback, `failed` for errors and `done` on completion.
  subscriptions_.add(
      model_->buyProduct(products[static_cast<size_t>(index)]).subscribe({nullptr, failed, done}));
}

void TsIAPShopViewController::refreshUser() {
  // A collaborator replaces the refresh entirely; otherwise the chosen user's profile is
  // refreshed.
  if (c_.refreshUser) {
    c_.refreshUser();
    return;
  }
  (c_.user ? *c_.user : ::app().user()).refreshUserProfile();
}

void TsIAPShopViewController::onPageCommand(const QString& name, const QString& value) {
  // Every test runs, whatever the earlier ones found.
  if (name == QLatin1String("OnOpenLink"))
    gelmora::app::PageBridge::openLink(c_.urlOpener ? *c_.urlOpener : gelmora::ui::urlOpener(),
                                       value);
  // After payment the main window is raised, and the feedback page follows 0.3 s later.
  if (name == QLatin1String("OnPaySuccess")) {
    activeMainWindow();
    gelmora::ui::UiTiming::after(kPayFeedbackDelaySeconds, this, [this] { showPayFeedBakc(); });
  }
  // CloseWindow closes nothing: it refreshes the user and reloads the top-up page.
  if (name == QLatin1String("CloseWindow")) {
    refreshUser();
    goHome();
  }
  // The command's value is taken as a store product identifier.
  if (name == QLatin1String("BuyProduct")) buyProductNamed(value.toStdString());
}

void TsIAPShopViewController::buyProductNamed(const std::string& identifier) {
  // The page's buy button takes the list's road: store payment, receipt, the service's credit.
  const auto& products = model_->products();
  // The first product with a matching identifier is bought, marked as asked for by the page so
  // that an unpaid end reloads it.
  for (size_t i = 0; i < products.size(); ++i) {
    if (products[i].productIdentifier == identifier) {
      buyAtIndex(static_cast<int64_t>(i), true);
      return;
    }
  }
  gelmora::logLine("shop: the page asked for a product the store did not list: " + identifier);
}

void TsIAPShopViewController::showPayFeedBakc() {
  AppUserDefaults& defaults = c_.defaults ? *c_.defaults : ::app().defaults();
  const auto url = defaults.payFeedbackUrl();
  // A feedback address that is missing or empty shows nothing.
  if (!url || url->empty()) return;
  if (c_.showWebWindow) {
    c_.showWebWindow(*url);
    return;
  }
  // Without a collaborator, the page opens untitled through the root view controller found under
  // the main window.
  QWidget* main = gelmora::ui::mainWindow();
  auto* root = main ? main->findChild<TsRootViewController*>() : nullptr;
  if (!root) {
    gelmora::logLine("shop: no main window for the pay feedback page");
    return;
  }
  root->showWebWindowWithTitle(QString(), *url);
}

void TsIAPShopViewController::activeMainWindow() {
  if (c_.activeMainWindow) {
    c_.activeMainWindow();
    return;
  }
  // With no main window and no collaborator, nothing happens.
  if (QWidget* main = gelmora::ui::mainWindow()) {
    main->show();
    main->raise();
    main->activateWindow();
  }
}

void TsIAPShopViewController::dismiss() {
  if (auto* sheet = qobject_cast<QDialog*>(parentWidget())) sheet->close();
}

QWidget* TsIAPShopViewController::presentAsSheet(QWidget* host, Collaborators collaborators) {
  // Unlike the sign-in sheet, this one prefers the host's window and falls back to the main
  // window.
  QWidget* window = host ? host->window() : gelmora::ui::mainWindow();
  auto* sheet = new QDialog(window);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setFixedSize(kSide, kSide);
  // Centred: the window's centre minus (200, 200).
  if (window) sheet->move(window->geometry().center() - QPoint(kSide / 2, kSide / 2));
  auto* shop = new TsIAPShopViewController(std::move(collaborators), sheet);
  shop->setGeometry(0, 0, kSide, kSide);
  sheet->show();
  // The caller gets the dialog, not the shop; closing it deletes both.
  return sheet;
}

void gelmora::app::registerWebScreens(ui::ScreenRegistry& registry) {
  // Both registered shop screens use default collaborators, so they run against the application's
  // own services.
  registry.shop.set(
      [](QWidget* parent) -> QWidget* { return new TsIAPShopViewController({}, parent); });
  registry.shopSheet.set(
      [](QWidget* host) -> QWidget* { return TsIAPShopViewController::presentAsSheet(host); });
  // An address that names no web page opens no window: it would stay blank.
  registry.webWindow.set([](const ui::WebWindowRequest& request) {
    // An address that fails WebWindow::isPageAddress yields an empty handle and a log line instead
    // of a window.
    if (!WebWindow::isPageAddress(request.url)) {
      gelmora::logLine("web window not opened: \"" + request.url + "\" is no http(s) address");
      return std::unique_ptr<ui::WebWindowHandle>();
    }
    return std::unique_ptr<ui::WebWindowHandle>(new WebWindowController(request));
  });
  registry.feedbackWindow.set([](const std::string& url) -> QWidget* {
    // The feedback window uses the same test; a refused address returns null.
    if (!WebWindow::isPageAddress(url)) {
      gelmora::logLine("feedback window not opened: \"" + url + "\" is no http(s) address");
      return nullptr;
    }
    return new TsFeedbackWindow(url);
  });
}
