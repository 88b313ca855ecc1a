/*
 * Converts the templates' dialog units to pixels, parses the numbers the dialogs show and take in,
 * opens their message boxes and builds the organisation tree from a flat department list. Each
 * tree item keeps its department id as Qt::UserRole data of column 0, with 0 on the root. The tree
 * is built recursively, and the chain of ancestor ids is carried along.
 */
#include "quotadesk/dialogs/dialogcommon.h"

#include <QCoreApplication>
#include <QFont>
#include <QHeaderView>
#include <QTableWidget>
#include <QTreeWidget>

#include <algorithm>
#include <climits>
#include <cmath>

#include "quotadesk/quotadb/textconv.h"

namespace kivo::quotadesk {
namespace {

// Rounds to the nearest pixel: DluRect(7, 239, 61, 14) gives x 10.5 → 11, y 388.375 → 388, width
// 91.5 → 92 and height 22.75 → 23.
int Px(int units, double perUnit) { return static_cast<int>(std::lround(units * perUnit)); }

constexpr double kPxPerDluX = 1.5;
constexpr double kPxPerDluY = 1.625;

bool IsBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// path holds the ids from the top down to parentItem; a department already on it would close a
// cycle, so it is skipped. Example: records 1 (parent 0), 2 (parent 1) and another 1 (parent 2)
// give 0 › 1 › 2, and the second 1 is dropped because path is {0, 1, 2}.
void AddChildDepts(const std::vector<quotadb::DeptRecord>& depts, int parentId, QTreeWidgetItem* parentItem,
                   std::vector<int>& path) {
  for (const quotadb::DeptRecord& dept : depts) {
    if (dept.deptParentId != parentId) continue;
    if (std::find(path.begin(), path.end(), dept.deptId) != path.end()) continue;
    auto* item = new QTreeWidgetItem(parentItem, QStringList{FromNarrow(dept.deptName)});
    item->setData(0, Qt::UserRole, dept.deptId);
    // Pushed before the recursion and popped after it, so siblings share only their ancestors.
    path.push_back(dept.deptId);
    AddChildDepts(depts, dept.deptId, item, path);
    path.pop_back();
  }
}

}  // namespace

QRect DluRect(int x, int y, int width, int height) {
  return QRect(Px(x, kPxPerDluX), Px(y, kPxPerDluY), Px(width, kPxPerDluX), Px(height, kPxPerDluY));
}

QSize DluSize(int width, int height) { return QSize(Px(width, kPxPerDluX), Px(height, kPxPerDluY)); }

QFont DialogFont() { return QFont(QStringLiteral("MS Shell Dlg"), 8); }

QMessageBox::StandardButton AppMessageBox(QWidget* parent, const QString& text,
                                          QMessageBox::StandardButtons buttons, QMessageBox::Icon icon) {
  QMessageBox box(icon, QCoreApplication::applicationName(), text, buttons, parent);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString FromNarrow(const std::string& text) {
  return QString::fromStdU16String(quotadb::StringToCString(text).str());
}

int LeadingNumber(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    // Capping at INT_MAX + 1 lets "-2147483648" reach INT_MIN exactly and keeps long digit runs
    // from overflowing: "99999999999" stops at 2147483648 and then saturates to 2147483647 below.
    value = std::min<long long>(value * 10 + (text[i].unicode() - u'0'), 1LL + INT_MAX);
  }
  if (negative) return static_cast<int>(std::max<long long>(-value, INT_MIN));
  return static_cast<int>(std::min<long long>(value, INT_MAX));
}

bool ParseUnsignedField(const QString& text, quint32& value) {
  const QString digits = text.trimmed();
  if (digits.isEmpty()) return false;
  long long parsed = 0;
  for (QChar c : digits) {
    if (c < u'0' || c > u'9') return false;
    parsed = parsed * 10 + (c.unicode() - u'0');
    // Checked after each digit, so parsed never exceeds INT_MAX before the next multiply:
    // "2147483647" passes, "2147483648" fails.
    if (parsed > INT_MAX) return false;
  }
  value = static_cast<quint32>(parsed);
  return true;
}

void SetUpOrganizationTree(QTreeWidget* tree) {
  tree->setHeaderHidden(true);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tree->setTabKeyNavigation(false);
}

void SetUpReportList(QTableWidget* list) {
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A table keeps Tab for walking its cells; a list view passes it on to the dialog.
  list->setTabKeyNavigation(false);
  list->verticalHeader()->hide();
  list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
  list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list->horizontalHeader()->setHighlightSections(false);
}

int ItemDeptId(const QTreeWidgetItem* item) { return item ? item->data(0, Qt::UserRole).toInt() : 0; }

QTreeWidgetItem* SelectedTreeItem(const QTreeWidget* tree) {
  const QList<QTreeWidgetItem*> selected = tree->selectedItems();
  return selected.isEmpty() ? nullptr : selected.front();
}

void AddChildDepts(const std::vector<quotadb::DeptRecord>& depts, int parentId, QTreeWidgetItem* parentItem) {
  // The path is rebuilt from the items, from parentItem up to the top level, plus parentId when it
  // differs from parentItem's own id.
  std::vector<int> path{ItemDeptId(parentItem)};
  for (QTreeWidgetItem* up = parentItem ? parentItem->parent() : nullptr; up; up = up->parent()) {
    path.push_back(ItemDeptId(up));
  }
  if (parentId != path.front()) path.push_back(parentId);
  AddChildDepts(depts, parentId, parentItem, path);
}

void FillOrganizationTree(QTreeWidget* tree, const std::vector<quotadb::DeptRecord>& depts) {
  tree->clear();
  tree->setRootIsDecorated(true);
  auto* root = new QTreeWidgetItem(QStringList{QString::fromUtf16(kOrgRootText)});
  root->setData(0, Qt::UserRole, 0);
  tree->addTopLevelItem(root);
  AddChildDepts(depts, 0, root);
  // setCurrentItem also selects the root, so itemSelectionChanged fires as it would for a click.
  tree->setCurrentItem(root);
  if (root->childCount() > 0) {
    root->setExpanded(true);
    tree->scrollToItem(root);
  }
  tree->setFocus(Qt::OtherFocusReason);
}

}  // namespace kivo::quotadesk
