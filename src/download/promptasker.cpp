/*
 * Puts the extraction's two questions to the operator as modal prompts and translates the reply.
 * Both calls return to the waiting engine callback, so the extraction stands still until the
 * operator answers.
 */
#include "download/promptasker.h"

#include "shell/prompt.h"

#include <QApplication>

PromptAsker::PromptAsker(QWidget* parent) : m_parent(parent) {}

ExtractAsker::Answer PromptAsker::askReplace(const QString& name)
{
    // Without a parent, the active window is looked up at each question, not at construction.
    const int answer = Prompt::message(m_parent ? m_parent : QApplication::activeWindow(),
                                       QStringLiteral("Overwrite ") + name + u'?',
                                       QStringLiteral("VBUnZip32 - File Already Exists!"),
                                       Prompt::Icon::Exclamation, Prompt::Buttons::YesNoCancel);
    if (answer == Prompt::Yes)
        return Answer::Yes;
    if (answer == Prompt::Cancel)
        return Answer::Cancel;
    // Whatever is neither Yes nor Cancel counts as No and keeps the file.
    return Answer::No;
}

QString PromptAsker::askPassword()
{
    return Prompt::input(m_parent ? m_parent : QApplication::activeWindow(),
                         QStringLiteral("Please Enter The Password!"), QStringLiteral("Patch Release Update"),
                         QString(), true);
}
