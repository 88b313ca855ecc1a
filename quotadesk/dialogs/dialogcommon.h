#pragma once
// What the permission and history dialogs share: template geometry, message boxes, the
// organisation tree, and numbers and narrow texts as the controls show them.
#include <QFont>
#include <QMessageBox>
#include <QRect>
#include <QSize>
#include <QString>

#include <string>
#include <vector>

#include "quotadesk/quotadb/kivodbhelper.h"

class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace kivo::quotadesk {

// Dialog units at the base units of MS Shell Dlg 8 pt: x × 1.5, y × 1.625 pixels.
QRect DluRect(int x, int y, int width, int height);
QSize DluSize(int width, int height);

// The font of both templates.
QFont DialogFont();

// A message box titled with the application's name.
QMessageBox::StandardButton AppMessageBox(QWidget* parent, const QString& text,
                                          QMessageBox::StandardButtons buttons, QMessageBox::Icon icon);

// The message of a numeric field whose text is not an unsigned decimal.
inline constexpr char16_t kNotUnsignedMessage[] = u"Please enter a positive integer.";

// A narrow text of the ANSI code page as the controls show it.
QString FromNarrow(const std::string& text);

// The decimal number at the start of a text (blanks and a sign allowed before it), 0 when
// there is none; a value beyond the int range saturates.
int LeadingNumber(const QString& text);

// The unsigned decimal in a numeric field, blanks around it allowed. False for an empty
// text, a sign, any other character, and for a value that the database's signed column
// cannot hold (above 2147483647).
bool ParseUnsignedField(const QString& text, quint32& value);

// Text of the organisation tree's root, whose item data is 0.
inline constexpr char16_t kOrgRootText[] = u"系统组织构架";

// The organisation tree and a report list (single selection of whole rows, read only,
// left-aligned headers) as the templates make them. Tab and Shift+Tab leave either for
// the next control instead of moving through its rows.
void SetUpOrganizationTree(QTreeWidget* tree);
void SetUpReportList(QTableWidget* list);

// Department id carried by a tree item.
int ItemDeptId(const QTreeWidgetItem* item);
// The selected item of a single-selection tree, or null.
QTreeWidgetItem* SelectedTreeItem(const QTreeWidget* tree);

// Inserts, under `parentItem`, every department of `depts` whose parent is `parentId`, in
// list order, each followed by its own children (depth first). A department that is
// already one of its own ancestors is left out, so a loop in the data cannot recurse
// without end.
void AddChildDepts(const std::vector<quotadb::DeptRecord>& depts, int parentId, QTreeWidgetItem* parentItem);

// Empties the tree, inserts the root with the departments under it, selects the root,
// expands it and scrolls it into view when it has children, and gives the tree the focus.
void FillOrganizationTree(QTreeWidget* tree, const std::vector<quotadb::DeptRecord>& depts);

}  // namespace kivo::quotadesk
