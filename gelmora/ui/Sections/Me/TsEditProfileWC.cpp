/*
 * Builds the account-editing window: a scrolling list of rows for the phone, e-mail and outside
 * accounts, plus overlay panels for code checks, phone and e-mail binding, bind success and a
 * sign-out result. Each row has a caption with view tag 1 and a control button. Tagged controls go
 * to btnClick by cell tag, and the e-mail row's untagged control goes to emailBindAction. Overlay
 * panels are made on first use by their getters, parented to content_ and placed by placePanels.
 * updateInfo draws the rows from the bind view-model's flags and names, while notifications move
 * the user between panels and two login view-models drive the phone and e-mail panels.
 */
#include "ui/Sections/Me/TsEditProfileWC.h"

#include <QScrollBar>
#include <any>

#include "gelmora/Core/AppEnvironment.h"
#include "gelmora/Core/BHAppPackage.h"
#include "gelmora/Core/TsUserController.h"
#include "gelmora/Sections/Me/TsUserBindViewModel.h"
#include "ui/Kit/Bindings.h"
#include "ui/Kit/Images.h"
#include "ui/Kit/L10n.h"
#include "ui/Kit/TsStyleSheet.h"
#include "ui/Kit/TsTextField.h"
#include "ui/Kit/ViewHelpers.h"
#include "ui/Sections/Login-Oxla/OXBindEmailView.h"
#include "ui/Sections/Login-Oxla/OXLoginViewModel.h"
#include "ui/Sections/Login/NSPhoneBindSuccessView.h"
#include "ui/Sections/Login/TsLoginCodeTF.h"
#include "ui/Sections/Login/TsLoginViewModel.h"
#include "ui/Sections/Login/TsPhoneBindView.h"
#include "ui/Sections/Login/TsPhoneTextField.h"
#include "ui/Sections/Me/TsBindResultView.h"
#include "ui/Sections/Me/TsPreCodeView.h"

using gelmora::ui::setTextValue;
using gelmora::ui::L10n::text;

namespace {

constexpr int kContentWidth = 800;
constexpr int kContentHeight = 600;
const QColor kRow(42, 38, 66);

// Links a cell tag to its flag in TsUserBindViewModel through a member pointer, so btnClick can
// read bind().*bound from the table without a switch.
struct SocialRow {
  int cellTag;
  bool TsUserBindViewModel::*bound;
  const char* provider;
};
// Cell tags 3-10: the row's flag and the provider key sent to the service and the page.
const SocialRow kSocialRows[] = {
    {3, &TsUserBindViewModel::wechatBound, "wechat"},
    {4, &TsUserBindViewModel::facebookBound, "facebook"},
    {5, &TsUserBindViewModel::insBound, "instagram"},
    {6, &TsUserBindViewModel::googleBound, "google"},
    {7, &TsUserBindViewModel::twitterBound, "twitter"},
    {8, &TsUserBindViewModel::qqBound, "qq"},
    {9, &TsUserBindViewModel::lineBound, "line"},
    {10, &TsUserBindViewModel::kakaoBound, "kakao"},
};

}  // namespace

TsEditProfileWC::TsEditProfileWC(Dependencies dependencies, QWidget* parent)
    : QWidget(parent, Qt::Window), deps_(std::move(dependencies)) {
  // Missing alert entries are filled with Qt boxes up front, so btnClick and emailBindAction call
  // deps_.alerts.confirm without a null check.
  deps_.alerts = gelmora::ui::withQtMeAlerts(std::move(deps_.alerts));
  setObjectName("TsEditProfileWC");
  setWindowTitle(text("personal_title"));
  const auto& style = TsStyleSheet::sharedInstance();
  resize(kContentWidth, kContentHeight);
  content_ = new QWidget(this);
  content_->setObjectName("contentView");
  bgView = new QWidget(content_);
  bgView->setObjectName("bgView");

  // Section titles, tags 100-105.
  const struct {
    int tag;
    int x, y;
    int size;
  } titles[] = {{100, 40, 24, 21},  {101, 40, 70, 15},  {102, 40, 100, 13},
                {103, 40, 168, 13}, {104, 40, 236, 15}, {105, 40, 266, 13}};
  // Every title starts as a child of content_ and is found later by its view tag. Only tag 100 is
  // white.
  for (const auto& t : titles) {
    auto* label = gelmora::ui::makeMeLabel(
        content_, "", t.size, t.tag == 100 ? gelmora::ui::kMeWhite : style.darkWhite());
    label->setObjectName(QString("sectionTitle%1").arg(t.tag));
    gelmora::ui::setViewTag(label, t.tag);
    label->setGeometry(t.x, t.y, 300, 24);
  }

  // The rows, in a scrolling document.
  scrollView = new QScrollArea(content_);
  scrollView->setObjectName("scrollView");
  scrollView->setFrameShape(QFrame::NoFrame);
  // The document keeps its own size instead of stretching to the viewport, so the area scrolls
  // once the rows are taller than the 466-pixel viewport.
  scrollView->setWidgetResizable(false);
  scrollView->setStyleSheet("QScrollArea { background: transparent; }");
  auto* document = new QWidget;
  document->setObjectName("documentView");
  gelmora::ui::setBackgroundColor(document, style.backgroundColor());

  // The change-phone row has no name label, and its control carries cell 1. The unbind button
  // added to it carries cell 2 but no view tag, so it is wired directly rather than by the control
  // loop below.
  updatePhoneBox = makeRow(document, "updatePhoneBox", "ic_data", QString(), nullptr, 1);
  // makeRow names its caption label "caption", so it is fetched here by that name.
  updatePhoneTF = updatePhoneBox->findChild<QLabel*>("caption");
  unbindPhoneButton = new QPushButton(text("unbind_button"), updatePhoneBox);
  unbindPhoneButton->setObjectName("unbindPhoneButton");
  unbindPhoneButton->setFlat(true);
  unbindPhoneButton->setCursor(Qt::PointingHandCursor);
  unbindPhoneButton->setFont(style.h4());
  unbindPhoneButton->setStyleSheet(
      QString("QPushButton { color: %1; border: none; }").arg(style.lightBlue().name()));
  gelmora::ui::setCellTag(unbindPhoneButton, 2);
  connect(unbindPhoneButton, &QPushButton::clicked, this, [this] { btnClick(2); });
  phoneBox = makeRow(document, "phoneBox", "ic_data", QString(), &phone, 2);
  mailBox = makeRow(document, "mailBox", "ic_email", QString(), &mail, 0);
  wcBox = makeRow(document, "wcBox", "ic_login_wc", QString(), &wc, 3);  // heading: title 105
  facebookBox = makeRow(document, "facebookBox", "ic_login_facebook", "Facebook", &facebook, 4);
  insBox = makeRow(document, "insBox", "ic_login_ins", "Instagram", &ins, 5);
  ggBox = makeRow(document, "ggBox", "ic_login_gg", "Google", &gg, 6);
  ttBox = makeRow(document, "ttBox", "ic_login_tt", "Twitter", &tt, 7);
  qqBox = makeRow(document, "qqBox", "ic_login_qq", "QQ", &q, 8);
  lineBox = makeRow(document, "lineBox", "ic_login_line", "LINE", &line, 9);
  kakaoBox = makeRow(document, "kakaoBox", "ic_login_kakao", "Kakao", &kakao, 10);
  // The phone and e-mail rows first, the outside accounts under their section title.
  int y = 0;
  for (QFrame* row : {updatePhoneBox, phoneBox, mailBox, wcBox, facebookBox, insBox, ggBox, ttBox,
                      qqBox, lineBox, kakaoBox}) {
    if (row == phoneBox) y -= 52;  // the phone row and the change-phone row share a place
    if (row == wcBox) y += 40;     // room for the section title
    // Rows are 48 high on a 52-pixel pitch.
    row->setGeometry(0, y, 700, 48);
    y += 52;
  }
  // Traced: both phone rows sit at 0, mail at 52, and the 40 extra put WeChat at 144. The rest
  // follow at 196, 248 and so on up to Kakao at 508, so the document is 560 high.
  document->resize(700, y);
  // Titles that belong to the rows scroll with them: the phone rows' and the e-mail row's
  // headings, the outside accounts' section title and the WeChat row's heading.
  const struct {
    int tag;
    QWidget* parent;
    QRect frame;
  } rowTitles[] = {{102, document, {52, 12, 120, 24}},
                   {103, document, {52, 52 + 12, 120, 24}},
                   {104, document, {0, 104 + 8, 300, 24}},
                   {105, wcBox, {52, 12, 120, 24}}};
  // Each title is looked up in content_ before it moves. Reparenting hides a widget, hence show(),
  // and raise() keeps it above its new parent's other children. The texts set further down still
  // find these labels, because setWidget puts the document inside the scroll area under content_.
  for (const auto& t : rowTitles) {
    QWidget* label = gelmora::ui::viewWithTag(content_, t.tag);
    // Title 104's y of 112 falls in the 40-pixel gap between the mail row (52 to 100) and the
    // WeChat row at 144. Title 105 sits over the WeChat row's own empty heading.
    label->setParent(t.parent);
    label->setGeometry(t.frame);
    label->raise();
    label->show();
  }
  scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollView->setWidget(document);
  // The e-mail row's cover, kept hidden.
  eamilMaskView = new QWidget(document);
  eamilMaskView->setObjectName("eamilMaskView");
  eamilMaskView->setGeometry(mailBox->geometry());

  // The window set-up.
  scrollView->verticalScrollBar()->setValue(0);  // the top rows shown
  setTextValue(updatePhoneTF, text("更换"));
  for (QWidget* w : {static_cast<QWidget*>(this), bgView, eamilMaskView})
    gelmora::ui::setBackgroundColor(w, style.backgroundColor());
  eamilMaskView->hide();
  const std::pair<int, QString> texts[] = {
      {100, text("personal_title")}, {101, text("basic_information_title")}, {102, "手机:"},
      {103, text("email_title")},    {104, text("bind_information_title")},  {105, "微信:"}};
  for (const auto& [tag, value] : texts)
    setTextValue(qobject_cast<QLabel*>(gelmora::ui::viewWithTag(content_, tag)), value);
  // Each listed row's control with view tag 2 clicks through to btnClick with its cell tag; the
  // change-phone row's control gives 1. mailBox is left out because its control has no tags and is
  // wired in makeRow.
  for (QFrame* box : {updatePhoneBox, phoneBox, wcBox, facebookBox, insBox, ggBox, ttBox, qqBox,
                      lineBox, kakaoBox}) {
    QWidget* control = gelmora::ui::viewWithTag(box, 2);
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      connect(button, &QAbstractButton::clicked, this,
              [this, button] { btnClick(gelmora::ui::cellTag(button)); });
    }
  }
  // updateInfo reruns whenever TsUserSNSInfoChangedNotification arrives, and that handler also
  // hides the e-mail panel, creating it if it does not exist yet.
  bind().updateLinkedSNSInfo();
  gelmora::ui::observe(this, TsUserSNSInfoChangedNotification, [this](const auto&) {
    updateInfo();
    bindEmailView()->hide();
  });
  // Calling these getters creates the code-check and result panels now, hidden.
  preCodeView()->hide();
  resultView()->hide();
  gelmora::ui::observe(this, TsUserVerifyPhoneSuccessNotification,
                       [this](const platform::notifications::Notification& n) {
                         // Only a verify success whose object is the string "MODIFY_PHONE", the
                         // type btnClick gives tag 1, opens the new-phone bind panel. Any other
                         // type, or an object that is not a string, is ignored.
                         const auto* type = std::any_cast<std::string>(&n.object);
                         if (!type || *type != "MODIFY_PHONE") return;
                         preCodeView()->hide();
                         bindView()->show();
                         bindView()->raise();
                       });
  gelmora::ui::observe(this, TsUserInfoChangedNotification,
                       [this](const auto&) { bind().updateLinkedSNSInfo(); });
  gelmora::ui::observe(this, TsUserUnbindPhoneSuccessNotification, [this](const auto&) {
    preCodeView()->hide();
    // An unbound phone ends in the result panel. Its block, set in resultView, hides this window
    // and puts the user offline.
    setTextValue(resultView()->titleTF, text("手机号解绑成功，请重新登录"));
    resultView()->show();
    resultView()->raise();
  });
  // initModel and initModel2 create the bind, bind-success and e-mail panels through their
  // getters, so every overlay panel exists once construction ends.
  initModel();
  initModel2();
  updateInfo();
}

TsEditProfileWC::~TsEditProfileWC() {
  // Panels bound to the models go before the models.
  delete preCodeView_.data();
  delete bindView_.data();
  delete bindEmailView_.data();
  delete bindsuccessView_.data();
}

// Each injected dependency wins; a null one falls back to the application's shared instance.
TsUserController& TsEditProfileWC::user() const { return deps_.user ? *deps_.user : app().user(); }
TsUserBindViewModel& TsEditProfileWC::bind() const {
  return deps_.bind ? *deps_.bind : app().bind();
}
gelmora::ui::ScreenRegistry& TsEditProfileWC::screens() const {
  return deps_.screens ? *deps_.screens : gelmora::ui::ScreenRegistry::shared();
}

// Builds one row: an icon, a heading, an optional name label returned through nameField, a
// right-aligned caption with view tag 1, and a transparent control button over the caption. A
// positive cell gives the control view tag 2 plus that cell tag, which the constructor's loop uses
// to wire it.
QFrame* TsEditProfileWC::makeRow(QWidget* document, const char* name, const char* icon,
                                 const QString& title, QLabel** nameField, int cell) {
  const auto& style = TsStyleSheet::sharedInstance();
  auto* box = new QFrame(document);
  box->setObjectName(name);
  gelmora::ui::setBackgroundColor(box, kRow);
  auto* image = new QLabel(box);
  image->setPixmap(gelmora::ui::Images::named(icon));
  image->setScaledContents(true);
  image->setGeometry(16, 12, 24, 24);
  auto* heading = gelmora::ui::makeMeLabel(box, "heading", 15, gelmora::ui::kMeWhite);
  heading->setText(title);
  heading->setGeometry(52, 12, 120, 24);
  if (nameField) {
    *nameField = gelmora::ui::makeMeLabel(box, name, 15, style.darkWhite());
    (*nameField)->setObjectName(QString(name).replace("Box", ""));
    (*nameField)->setGeometry(180, 12, 340, 24);
  }
  auto* caption = gelmora::ui::makeMeLabel(box, "caption", 13, style.lightBlue());
  caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  caption->setGeometry(560, 12, 120, 24);
  caption->setAttribute(Qt::WA_TransparentForMouseEvents);
  gelmora::ui::setViewTag(caption, 1);
  auto* control = new QPushButton(box);
  control->setObjectName("control");
  control->setFlat(true);
  control->setCursor(Qt::PointingHandCursor);
  control->setStyleSheet("QPushButton { border: none; background: transparent; }");
  // The control spans x 540 to 690 and so covers the caption at 560 to 680.
  control->setGeometry(540, 4, 150, 40);
  if (cell > 0) {
    gelmora::ui::setViewTag(control, 2);
    gelmora::ui::setCellTag(control, cell);
  } else {
    // The e-mail row's control has no tags: it sends emailBindAction.
    connect(control, &QPushButton::clicked, this, [this] { emailBindAction(); });
  }
  // The caption is raised above the control so its text shows. WA_TransparentForMouseEvents still
  // lets clicks reach the control.
  caption->raise();
  return box;
}

void TsEditProfileWC::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  content_->setGeometry(rect());
  bgView->setGeometry(content_->rect());
  bgView->lower();
  // At the default 800×600 the scroll area spans y 104 to 570.
  scrollView->setGeometry(50, 104, 700, 466);
  if (updatePhoneBox) unbindPhoneButton->setGeometry(420, 4, 120, 40);
  placePanels();
}

// Only panels that already exist are placed, and each getter calls this again after it creates
// one. At 800×600, cx is 400 and cy is 300, so the code panel goes to (175, 95) and the result
// panel to (175, 133), since 235 / 2 is 117. Both 600×500 bind panels land at (100, 50).
void TsEditProfileWC::placePanels() {
  // Centred horizontally, the small panels' centres 50 above the content's.
  const int cx = content_->width() / 2;
  const int cy = content_->height() / 2;
  if (preCodeView_) preCodeView_->setGeometry(cx - 225, cy - 50 - 155, 450, 310);
  if (resultView_) resultView_->setGeometry(cx - 225, cy - 50 - 235 / 2, 450, 235);
  if (bindView_) bindView_->setGeometry(cx - 300, cy - 250, 600, 500);
  if (bindEmailView_) bindEmailView_->setGeometry(cx - 300, cy - 250, 600, 500);
  if (bindsuccessView_) bindsuccessView_->setGeometry(cx - 200, cy - 250, 400, 500);
}

// Made on first call. The panel is given a callback that refreshes the linked-account info through
// the bind model.
TsPreCodeView* TsEditProfileWC::preCodeView() {
  if (!preCodeView_) {
    TsUserBindViewModel* model = &bind();
    preCodeView_ = new TsPreCodeView(
        deps_.user, [model] { model->updateLinkedSNSInfo(); }, content_);
    // The insertion point of its code field is white.
    QPalette p = preCodeView_->codeTF()->textField()->palette();
    p.setColor(QPalette::Text, gelmora::ui::kMeWhite);
    preCodeView_->codeTF()->textField()->setPalette(p);
    placePanels();
  }
  return preCodeView_;
}

TsBindResultView* TsEditProfileWC::resultView() {
  if (!resultView_) {
    resultView_ = new TsBindResultView(content_);
    QPointer<TsEditProfileWC> self(this);
    // The block holds a QPointer, so a call after this window is gone does nothing. Both the close
    // and confirm buttons of the result panel end here.
    resultView_->setBlock([self] {
      if (!self) return;
      self->hide();
      self->user().setOffline(true);
    });
    placePanels();
  }
  return resultView_;
}

TsPhoneBindView* TsEditProfileWC::bindView() {
  if (!bindView_) {
    bindView_ = new TsPhoneBindView(content_);
    bindView_->hide();
    bindView_->closeButton()->show();
    QPointer<TsPhoneBindView> panel(bindView_);
    // Skipping only hides the bind panel, and only while it still exists.
    bindView_->setSkipBlock([panel] {
      if (panel) panel->hide();
    });
    placePanels();
  }
  return bindView_;
}

OXBindEmailView* TsEditProfileWC::bindEmailView() {
  if (!bindEmailView_) {
    bindEmailView_ = new OXBindEmailView(content_);
    bindEmailView_->hide();
    placePanels();
  }
  return bindEmailView_;
}

NSPhoneBindSuccessView* TsEditProfileWC::bindsuccessView() {
  if (!bindsuccessView_) {
    bindsuccessView_ = new NSPhoneBindSuccessView(content_, deps_.user);
    QPointer<TsEditProfileWC> self(this);
    // Skip and confirm share one handler: it hides the success panel, then refreshes the profile
    // and the linked accounts.
    auto done = [self] {
      if (!self) return;
      self->bindsuccessView()->hide();
      self->refreshUser();
    };
    bindsuccessView_->setSkipBlock(done);
    bindsuccessView_->setConfirmBlock(done);
    placePanels();
  }
  return bindsuccessView_;
}

// Creates the phone-bind login model and ties the bind panel's fields, code buttons and confirm
// button to it. Each lambda captures m, the object held by bindModel_, by reference.
void TsEditProfileWC::initModel() {
  gelmora::ui::TsLoginViewModel::Collaborators c;
  c.user = deps_.user;
  TsUserBindViewModel* model = &bind();
  c.updateLinkedSNSInfo = [model] { model->updateLinkedSNSInfo(); };
  bindModel_ = gelmora::ui::TsLoginViewModel::create(std::move(c));
  auto& m = *bindModel_;
  TsPhoneBindView* panel = bindView();
  gelmora::ui::bindText(panel->phoneTextField()->textField(),
                        [&m](const std::string& t) { m.userName.setValue(t); });
  gelmora::ui::bindText(panel->codeTextField()->textField(),
                        [&m](const std::string& t) { m.quickAuthCode.setValue(t); });
  DRFlatButton* code = panel->codeTextField()->codeBtn();
  DRFlatButton* voice = panel->codeTextField()->voiceCodeBtn();
  gelmora::ui::bindTitle(code, m.codeButtonTitle.signal());
  gelmora::ui::bindTitle(voice, m.voiceCodeButtonTitle.signal());
  QPointer<DRFlatButton> voiceGuard(voice);
  // Each change of showVoice resets the voice button's title and shows or hides the button to
  // match the flag.
  gelmora::ui::bindValue<bool>(voice, m.showVoice.signal(), [voiceGuard](const bool& on) {
    if (!voiceGuard) return;
    voiceGuard->setTitle(text("语音验证码"));
    voiceGuard->setVisible(on);
  });
  // Both code buttons request codes of type "BIND_NEW_PHONE".
  gelmora::ui::bindCommand(code, m.codeCommandWithType("BIND_NEW_PHONE"));
  gelmora::ui::bindCommand(voice, m.voiceCodeCommandWithType("BIND_NEW_PHONE"));
  gelmora::ui::bindCommand(panel->confirmButton(), m.bindPhoneCommand());
  QLineEdit* dial = panel->phoneTextField()->countryCodeLabel();
  // countryCode is seeded with the label's current text, because textChanged reports only later
  // edits.
  m.countryCode.setValue(dial->text().toStdString());
  connect(dial, &QLineEdit::textChanged, this,
          [&m](const QString& t) { m.countryCode.setValue(t.toStdString()); });
  gelmora::ui::observe(this, TsUserBindPhoneSuccessNotification, [this](const auto&) {
    bindView()->hide();
    // The success panel shows the number held in the model's userName, which the phone field fed.
    bindsuccessView()->setPhone(QString::fromStdString(bindModel_->userName.value()));
    bindsuccessView()->show();
    bindsuccessView()->raise();
  });
  // This notification reopens the bind panel from elsewhere in the app.
  gelmora::ui::observe(this, TsUserPhoneBindNotification, [this](const auto&) {
    bindView()->show();
    bindView()->raise();
  });
  bindView()->hide();
  bindsuccessView()->hide();
}

// Follows the same pattern for e-mail: the email, code and password fields feed the
// OXLoginViewModel. The panel's reset button runs bindCommand, and its code button both sends the
// code and takes its title from the model.
void TsEditProfileWC::initModel2() {
  gelmora::ui::OXLoginViewModel::Collaborators c;
  c.user = deps_.user;
  TsUserBindViewModel* model = &bind();
  c.updateLinkedSNSInfo = [model] { model->updateLinkedSNSInfo(); };
  bindEmailModel_ = gelmora::ui::OXLoginViewModel::create(std::move(c));
  auto& m = *bindEmailModel_;
  OXBindEmailView* panel = bindEmailView();
  gelmora::ui::bindText(panel->emailField()->textField(),
                        [&m](const std::string& t) { m.email.setValue(t); });
  gelmora::ui::bindText(panel->codeTF()->textField(),
                        [&m](const std::string& t) { m.code.setValue(t); });
  gelmora::ui::bindText(panel->passwordField()->textField(),
                        [&m](const std::string& t) { m.password.setValue(t); });
  gelmora::ui::bindCommand(panel->resetButton(), m.bindCommand());
  gelmora::ui::bindCommand(panel->codeTF()->codeBtn(), m.bindCodeCommand());
  gelmora::ui::bindTitle(panel->codeTF()->codeBtn(), m.codeButtonTitle.signal());
}

// Each row's caption reads unbind or go-bind from its flag. The names come from boundInfo, or from
// a default-built JVX_LINKED_NAME when there is none, with each field passed through qText.
void TsEditProfileWC::updateInfo() {
  TsUserBindViewModel& b = bind();
  const std::pair<QFrame*, bool> rows[] = {{phoneBox, b.phoneBound}, {mailBox, b.emailBound},
                                           {wcBox, b.wechatBound},   {facebookBox, b.facebookBound},
                                           {insBox, b.insBound},     {ggBox, b.googleBound},
                                           {ttBox, b.twitterBound},  {qqBox, b.qqBound},
                                           {lineBox, b.lineBound},   {kakaoBox, b.kakaoBound}};
  for (const auto& [box, bound] : rows) {
    setTextValue(qobject_cast<QLabel*>(gelmora::ui::viewWithTag(box, 1)),
                 text(bound ? "unbind_button" : "go_bind_button"));
  }
  const JVX_LINKED_NAME none;
  const JVX_LINKED_NAME& n = b.boundInfo ? *b.boundInfo : none;
  using gelmora::ui::qText;
  setTextValue(phone, qText(n.phone));
  setTextValue(mail, qText(n.mail));
  setTextValue(wc, qText(n.wechat));
  setTextValue(q, qText(n.qq));
  setTextValue(facebook, qText(n.facebook));
  setTextValue(gg, qText(n.google));
  setTextValue(ins, qText(n.instagram));
  setTextValue(tt, qText(n.twitter));
  setTextValue(line, qText(n.line));
  setTextValue(kakao, qText(n.kakao));
  // Only one phone row shows: the change-phone row once a phone is bound, the bind-phone row
  // otherwise.
  updatePhoneBox->setVisible(b.phoneBound);
  phoneBox->setVisible(!b.phoneBound);
  // The WeChat row, and the heading inside it, hide only when WeChat is the sole linked sign-in:
  // no phone, no QQ, no e-mail, WeChat bound. Any other mix shows it.
  wcBox->setVisible(!(!b.phoneBound && b.wechatBound && !b.qqBound && !b.emailBound));
}

// Every click first makes the code panel if needed, rewrites its message with the current phone
// number and stops its timer. Tag 1, or tag 2 with a bound phone, opens the code check. Tag 2
// without a phone opens the bind panel, and tags 3 to 10 go through kSocialRows. Any other tag
// stops after the message update.
void TsEditProfileWC::btnClick(int tag) {
  const JVX_USER_INFO* info = gelmora::ui::userInfoOf(user());
  std::string number = info && info->phone_number ? *info->phone_number : std::string();
  // A missing or empty number becomes a single space before it replaces %@.
  if (number.empty()) number = " ";
  TsPreCodeView* check = preCodeView();
  setTextValue(
      check->titleTF(),
      text("我们已向当前手机号%@发送一条验证码").replace("%@", QString::fromStdString(number)));
  check->model().stopTimer();
  // The helper captures check by reference and runs in this call only. It sets the next button's
  // title, the type and the heading, and sends the code last.
  auto showCheck = [&](const char* nextTitle, const char* type, const char* heading) {
    check->show();
    check->raise();
    check->nextButton()->setTitle(text(nextTitle));
    check->setType(type);
    setTextValue(check->topTF(), text(heading));
    check->sendCode();
  };
  if (tag == 1) {
    showCheck("下一步", "MODIFY_PHONE", "更换手机号");
    return;
  }
  if (tag == 2) {
    if (bind().phoneBound) {
      showCheck("yes_button", "UNBIND_PHONE", "解绑手机号");
    } else {
      bindView()->show();
      bindView()->raise();
    }
    return;
  }
  for (const auto& row : kSocialRows) {
    if (row.cellTag != tag) continue;
    const std::string provider = row.provider;
    // A bound provider asks first and, on yes, unbinds through the code panel's model. The
    // handlers passed to subscribe do nothing with the result.
    if (bind().*(row.bound)) {
      QPointer<TsEditProfileWC> self(this);
      deps_.alerts.confirm(this, QString(), text("sure_to_unbind"), [self, provider] {
        if (!self) return;
        self->preCodeView()->model().unbindSNSWithPlatform(provider).subscribe(
            {[](const nlohmann::json&) {}, [](const platform::reactive::Error&) {}, [] {}});
      });
    } else {
      // An unbound provider hides the code panel, which was only updated above, and opens the
      // provider's web page.
      check->hide();
      bindSNSWithProvider(provider);
    }
    return;
  }
}

// With an e-mail bound, a yes runs the e-mail model's unbind command; the QPointer skips it if the
// window is gone. Otherwise the e-mail bind panel opens.
void TsEditProfileWC::emailBindAction() {
  if (bind().emailBound) {
    QPointer<TsEditProfileWC> self(this);
    deps_.alerts.confirm(this, QString(), text("sure_to_unbind"), [self] {
      if (self) self->bindEmailModel_->unbindCommand()->execute(platform::reactive::Unit{});
    });
    return;
  }
  bindEmailView()->show();
  bindEmailView()->raise();
}

// Builds the redirect URL from the environment's service domain, the provider key and the user's
// login code. With no environment the host part is empty. For provider "google" the query reads
// third_account_provider=google&platform=mac&logincode= followed by the code.
void TsEditProfileWC::bindSNSWithProvider(const std::string& provider) {
  auto env = app().env();
  gelmora::ui::OutsideAccountRequest request;
  request.url = "http://" + (env ? env->Q5ServiceDomain() : std::string()) +
                "/auth/bind-third-account-redirect?third_account_provider=" + provider +
                "&platform=mac&logincode=" + user().loginCode();
  request.isView = true;
  request.isBind = true;
  QWidget* page = screens().outsideAccountPage.make(request, content_);
  // The page factory may return null, and then nothing is shown.
  if (!page) return;
  page->setGeometry(50, 50, 700, 500);
  page->show();
  page->raise();
  // bindPage_ keeps only the most recent page.
  bindPage_ = page;
}

// Reloads the profile first, then asks for the linked-account info again.
void TsEditProfileWC::refreshUser() {
  user().refreshUserProfile();
  bind().updateLinkedSNSInfo();
}
