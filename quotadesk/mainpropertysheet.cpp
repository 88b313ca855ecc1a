/*
 * Builds the console's modal property sheet and saves its configuration. The constructor makes the
 * buttons, orders the two member pages by whether the stored settings are complete, and wires page
 * changes and modified signals. The first show selects the requested page and creates it; each
 * later change flushes the page left and creates the one entered. Apply Now copies the active
 * page's controls, writes the configuration page's fields into a CAppSetting, hashing a new
 * password with Md5Digest, and saves; OK applies and closes, Cancel closes without saving.
 */
#include "quotadesk/mainpropertysheet.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <vector>

#include "quotadesk/appsetting.h"
#include "quotadesk/md5.h"
#include "quotadesk/quotadb/textconv.h"

namespace kivo::quotadesk {

namespace {

// Painted at run time, so the icon needs no image file: a blue rounded square whose corner radius
// is a sixth of the size, about 5.3 at 32.
QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0, 102, 204));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(1, 1, size - 2, size - 2), size / 6.0, size / 6.0);
  p.setBrush(Qt::white);
  // A speech bubble: the SMS service.
  p.drawEllipse(QRectF(size * 0.18, size * 0.2, size * 0.64, size * 0.45));
  QPolygonF tail;
  tail << QPointF(size * 0.32, size * 0.55) << QPointF(size * 0.25, size * 0.8) << QPointF(size * 0.48, size * 0.6);
  p.drawPolygon(tail);
  return pixmap;
}

}  // namespace

QString SheetCaption() { return QStringLiteral("TavioKivo3.61短信插件服务管理器"); }

QIcon MainIcon() {
  QIcon icon;
  icon.addPixmap(DrawIcon(32));  // big
  icon.addPixmap(DrawIcon(16));  // small
  return icon;
}

CMainPropertySheet::CMainPropertySheet(const QString& caption, QWidget* parent, int selectPage,
                                       ConsoleHooks hooks, LinkHooks linkHooks)
    : QDialog(parent),
      m_servicePage(nullptr, hooks),
      m_configPage(nullptr, std::move(linkHooks)),
      m_hIcon(MainIcon()),
      selectPage_(selectPage) {
  setWindowTitle(caption);
  tabs_ = new QTabWidget(this);
  ok_ = new QPushButton(QStringLiteral("确定"), this);
  ok_->setObjectName(QStringLiteral("1"));
  cancel_ = new QPushButton(QStringLiteral("取消"), this);
  cancel_->setObjectName(QStringLiteral("2"));
  apply_ = new QPushButton(QStringLiteral("应用(&A)"), this);
  apply_->setObjectName(QStringLiteral("12321"));
  // Apply stays off until some page reports a change; RefreshApply keeps it in step.
  apply_->setEnabled(false);
  ok_->setDefault(true);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  buttons->addWidget(apply_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addLayout(buttons);

  connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, [this] { OnApplyNow(); });

  // The configuration page comes first while anything the service needs is missing.
  {
    const CAppSetting setting;
    const bool configFirst = setting.smsPath.empty() || setting.enterpriseId.empty() ||
                             setting.GetPasswordText().empty() || setting.serverAddress.empty();
    if (configFirst) {
      AddPage(&m_configPage);
      AddPage(&m_servicePage);
    } else {
      AddPage(&m_servicePage);
      AddPage(&m_configPage);
    }
  }
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { OnPageChanged(index); });
  // The sheet takes the size its pages ask for and cannot be resized.
  setFixedSize(sizeHint());
}

CMainPropertySheet::~CMainPropertySheet() {
  // The pages are members: take them out of the tab widget before it deletes its children.
  while (tabs_->count() > 0) {
    QWidget* page = tabs_->widget(0);
    tabs_->removeTab(0);
    page->setParent(nullptr);
  }
}

void CMainPropertySheet::AddPage(CPropertyPage* page) {
  tabs_->addTab(page, page->Caption());
  // Each page's signal rechecks every page, so Apply goes off only when none is modified.
  connect(page, &CPropertyPage::modifiedChanged, this, [this] { RefreshApply(); });
}

int CMainPropertySheet::DoModal() { return exec(); }

void CMainPropertySheet::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Initialisation waits for the first show; later shows do nothing.
  if (!initialised_) {
    initialised_ = true;
    OnInitDialog();
  }
}

void CMainPropertySheet::OnInitDialog() {
  // An out-of-range selectPage_ leaves the first added page current. lastIndex_ records it so the
  // first change can flush it, and only this page is created now; the others are created on entry.
  if (selectPage_ >= 0 && selectPage_ < tabs_->count()) tabs_->setCurrentIndex(selectPage_);
  lastIndex_ = tabs_->currentIndex();
  if (auto* page = GetActivePage()) page->EnsureCreated();
  setWindowIcon(m_hIcon);
}

void CMainPropertySheet::OnPageChanged(int index) {
  // Leaving a page copies its controls into its members, as the sheet's kill-active does.
  if (auto* previous = GetPage(lastIndex_); previous && previous->HasWindow()) previous->UpdateData(true);
  lastIndex_ = index;
  if (auto* page = GetPage(index)) page->EnsureCreated();
}

CPropertyPage* CMainPropertySheet::GetActivePage() const {
  return qobject_cast<CPropertyPage*>(tabs_->currentWidget());
}

CPropertyPage* CMainPropertySheet::GetPage(int index) const {
  return qobject_cast<CPropertyPage*>(tabs_->widget(index));
}

int CMainPropertySheet::GetPageCount() const { return tabs_->count(); }

void CMainPropertySheet::SetActivePage(int index) { tabs_->setCurrentIndex(index); }

void CMainPropertySheet::RefreshApply() {
  bool any = false;
  // Relies on every tab being a CPropertyPage, as AddPage is the only way pages enter.
  for (int i = 0; i < tabs_->count(); ++i) any = any || GetPage(i)->IsModified();
  apply_->setEnabled(any);
}

void CMainPropertySheet::OnApplyNow() {
  CPropertyPage* active = GetActivePage();
  if (active && active->HasWindow()) active->UpdateData(true);

  CAppSetting setting;
  // The configuration fields are overwritten only when that page was ever created; otherwise the
  // settings are saved as the fresh CAppSetting holds them.
  if (m_configPage.HasWindow()) {
    setting.smsPath = quotadb::CStringToString(m_configPage.m_smsPath);
    setting.enterpriseId = quotadb::CStringToString(m_configPage.m_enterpriseId);
    // A new password is stored as the MD5 digest of its ANSI bytes; an empty edit, or
    // one that still holds the stored text, keeps the stored digest.
    const CString& typed = m_configPage.m_password;
    if (!typed.IsEmpty() && !(typed == quotadb::StringToCString(setting.GetPasswordText()))) {
      const std::string ansi = quotadb::CStringToString(typed);
      const std::vector<char> bytes(ansi.begin(), ansi.end());
      std::vector<unsigned char> digest;
      Md5Digest(bytes, digest);
      setting.passwordDigest = digest;
    }
    setting.serverAddress = quotadb::CStringToString(m_configPage.m_serverAddress);
  }
  setting.Save();

  // Only the active page is reloaded and has its modified flag cleared; the other keeps its flag.
  if (active && active->HasWindow()) {
    active->UpdateData(false);
    active->SetModified(false);
  }
}

void CMainPropertySheet::OnOK() {
  // OK saves as Apply Now does before closing, while Cancel is wired straight to reject and saves
  // nothing.
  OnApplyNow();
  accept();
}

}  // namespace kivo::quotadesk
