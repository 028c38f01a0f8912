// The result page: the found folders in a tree, the chosen folder's contents
// (or the search results) in a table, ticks that go straight into the found
// files' selected marks, a preview of the selected file and the filter bar.
#ifndef RV_RESULT_PAGE_H
#define RV_RESULT_PAGE_H

#include <functional>

#include <QIcon>
#include <QItemSelection>
#include <QList>
#include <QMap>

#include "librv_src/librv/core/RVDirTree.h"
#include "ui/RVWizardPage.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressDialog;
class QResizeEvent;
class QSplitter;
class QStandardItem;
class QStandardItemModel;
class RVFileDescriptor;
class RVPreviewThread;
class RVPreviewWindow;
class RVPushButton;
class RVTableView;
class RVTreeView;

// Asks the desktop for the icon of files with an extension; ok false when
// it has none (the answer is then not kept). Tests put their own in.
using RVIconLookup = std::function<QIcon(const QString &ext, bool *ok)>;
void setIconLookup(RVIconLookup lookup);

class RVRecoveryPage : public RVWizardPage
{
    Q_OBJECT

public:
    explicit RVRecoveryPage(QWidget *parent = nullptr);
    ~RVRecoveryPage() override;

    int enterPage() override;

    // Icons of the model: the recycle bin of a tree's top, folders, and files
    // by extension (asked once per lower-cased extension).
    static QIcon iconFor(const RVFileDescriptor &file);
    static QIcon folderIcon();
    static QIcon trashIcon();

    RVTreeView *treeView;
    RVTableView *tableView;
    QLabel *titleLabel;
    QLabel *timeLabel;
    QLabel *sizeLabel;
    QLabel *nameLabel;
    QComboBox *timeFilter;
    QComboBox *sizeFilter;
    QLineEdit *nameFilter;
    RVPushButton *searchButton;
    RVPushButton *preButton;
    RVPushButton *nextButton;
    QProgressDialog *buildProgress; // null but while the result is built
    RVPreviewWindow *previewWindow;
    RVPreviewThread *previewThread;
    QStandardItemModel *model;
    QStandardItem *rootItem;
    QStandardItem *resultsItem;
    QMap<QStandardItem *, RVFileDescriptor *> itemFiles;
    QMap<QStandardItem *, QStandardItem *> resultOrigins;
    QList<QStandardItem *> fileItems;
    // Whether the last build or search showed its progress dialog.
    bool buildProgressShown = false;
    bool searchProgressShown = false;

public slots:
    void folderSelectionChanged(const QItemSelection &selected, const QItemSelection &deselected);
    void fileSelectionChanged(const QItemSelection &selected, const QItemSelection &deselected);
    void tableViewSpreadAt(int i);
    void itemChanged(QStandardItem *item);
    void next();
    void pre();
    void search();
    void showPreview();
    void resizeEvent(QResizeEvent *event) override;

public:
    void clearSearchResults();

private:
    void IterativelyParseDirTree(QStandardItem *parent, RVFileDescriptor *file, RVDirTree &tree, uint64_t &count);
    QStandardItem *nameItem(RVFileDescriptor &file);
    QList<QStandardItem *> fileRow(RVFileDescriptor &file);
    void setCheckStateRecursive(QStandardItem *item, Qt::CheckState state);
    void releaseModel();
    void startPreview(RVFileDescriptor *file);
    // The table's rows change: the panel's file may no longer be listed, and
    // a preview still reading is not shown when it ends.
    void dropPreview();
    void stepBuildProgress();
    // Deletes a progress box, and gives the wizard's window the keyboard
    // again when it showed.
    void dropProgress(QProgressDialog *&progress);
    // A folder's item (the top item too), as opposed to a file's.
    bool isFolder(QStandardItem *item) const;
    // Lists the folder's contents in the table, none when it is empty.
    void showFolder(QStandardItem *folder);

    // The trees the model's descriptors belong to, kept while the items
    // name them.
    RVDirTreeList trees;
    uint64_t buildDone = 0;
    // The latest file asked for while a preview ran.
    RVFileDescriptor *pendingPreview = nullptr;
    // The rows changed while a preview ran: its file is not shown when it ends.
    bool previewDropped = false;
};

#endif
