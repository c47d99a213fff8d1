/*
 * Checks start-up pieces from the outside: Qt's Chinese texts, the yes/no question, the icon sizes
 * and the per-folder lock. The dialog tests share a fixture that installs translators on qApp
 * before the test body and deletes them afterwards, and they compare texts with shortcut marks
 * stripped. The lock tests create several StateDirLock objects in one process, so a second lock on
 * the same folder has to count as another holder.
 */
#include "app/app_startup.h"
#include "app/single_instance.h"
#include "app/user_dialogs.h"
#include "temp_dir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <gtest/gtest.h>

#include <memory>

namespace zorvell {

using namespace Qt::StringLiterals;

namespace {

// Qt's translations for the whole test, removed again so other tests see Qt's own texts.
class ChineseTranslations : public ::testing::Test
{
protected:
    // A failed ASSERT here makes gtest skip the test body. TearDown relies on the translators
    // being children of qApp; deleting a QTranslator also removes it from the application.
    void SetUp() override { ASSERT_TRUE(install_chinese_translations(*qApp)); }
    void TearDown() override { qDeleteAll(qApp->findChildren<QTranslator *>()); }

    // "是(&Y)" and "复制(&C)\tCtrl+C" as the user reads them: "是", "复制".
    static QString shown(QString text)
    {
        text = text.section(u'\t', 0, 0);
        // The bracketed form has to go before the bare '&': with '&' removed first the pattern
        // would no longer match and "是(Y)" would remain.
        text.remove(QRegularExpression(u"\\(&.\\)"_s));
        return text.remove(u'&');
    }
};

TEST_F(ChineseTranslations, MessageBoxButtonsAndTheTextFieldMenu)
{
    QMessageBox box(QMessageBox::Question, u"标题"_s, u"问题"_s,
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel);
    const std::pair<QMessageBox::StandardButton, QString> buttons[] = {
        { QMessageBox::Yes, u"是"_s },
        { QMessageBox::No, u"否"_s },
        { QMessageBox::Ok, u"确定"_s },
        { QMessageBox::Cancel, u"取消"_s },
    };
    for (const auto &[button, text] : buttons)
        EXPECT_EQ(shown(box.button(button)->text()), text);

    // Qt's translation writes "撤消", as Windows' own Chinese menus do.
    QLineEdit field;
    // The caller owns the menu that createStandardContextMenu() returns, hence the unique_ptr.
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList items;
    for (const QAction *action : menu->actions())
        items << shown(action->text());
    for (const QString &item : { u"撤消"_s, u"复制"_s, u"粘贴"_s, u"全选"_s })
        EXPECT_TRUE(items.contains(item)) << items.join(u'|').toStdString();
}

TEST_F(ChineseTranslations, FileDialogButtons)
{
    const std::pair<QFileDialog::AcceptMode, QString> modes[] = {
        { QFileDialog::AcceptOpen, u"打开"_s },
        { QFileDialog::AcceptSave, u"保存"_s },
    };
    for (const auto &[mode, accept_text] : modes) {
        QFileDialog dialog;
        // The search below needs Qt's own widgets; a native dialog would not offer its buttons as
        // child objects.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(mode);
        const auto *buttons = dialog.findChild<QDialogButtonBox *>();
        ASSERT_NE(buttons, nullptr);
        QStringList texts;
        for (const QAbstractButton *button : buttons->buttons())
            texts << shown(button->text());
        EXPECT_TRUE(texts.contains(accept_text)) << texts.join(u'|').toStdString();
        EXPECT_TRUE(texts.contains(u"取消"_s)) << texts.join(u'|').toStdString();
    }
}

// Clearing the list and removing tasks cannot be undone: a hurried Enter must answer "否".
TEST_F(ChineseTranslations, AQuestionAnswersNoOnEnter)
{
    QString default_text;
    QTimer press_enter;
    press_enter.setInterval(5);
    // ask_yes_no() blocks until the box closes, so Enter has to come from a timer running inside
    // the box's event loop. A tick that finds no message box yet returns and the next one tries
    // again 5 ms later.
    QObject::connect(&press_enter, &QTimer::timeout, qApp, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        press_enter.stop();
        // The text is read before the key press, which closes the box.
        default_text = shown(box->defaultButton()->text());
        QTest::keyClick(box, Qt::Key_Return);
    });
    press_enter.start();

    QtUserDialogs dialogs;
    EXPECT_FALSE(dialogs.ask_yes_no(nullptr, u"清空列表"_s, u"确定要清空列表吗？"_s));
    EXPECT_EQ(default_text, u"否"_s);
}

TEST(ApplicationIcon, EverySizeFromSmallToLarge)
{
    const QIcon icon = application_icon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (const int size : { 16, 32, 48, 256 })
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
}

TEST(StateDirLock, OneCopyPerFolderUntilItEnds)
{
    TempDir folder;
    auto first = std::make_unique<StateDirLock>(folder.path());
    EXPECT_FALSE(first->held_by_other());
    // This temporary lock is gone at the end of the statement, while first keeps holding the
    // folder until its reset() below.
    EXPECT_TRUE(StateDirLock(folder.path()).held_by_other());

    TempDir other_folder; // a copy with its own state folder runs
    EXPECT_FALSE(StateDirLock(other_folder.path()).held_by_other());

    first.reset();
    EXPECT_FALSE(StateDirLock(folder.path()).held_by_other());
}

// Where no lock file can be made, no state file can be written either: nothing to protect.
TEST(StateDirLock, AFolderWithoutALockFileDoesNotStopTheProgram)
{
    TempDir folder;
    EXPECT_FALSE(StateDirLock(folder.file(u"missing/deeper"_s)).held_by_other());
}

} // namespace

} // namespace zorvell
