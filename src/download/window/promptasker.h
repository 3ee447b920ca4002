#pragma once

#include "download/extractasker.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

// The extraction's questions as message and input boxes, in front of parent
// (or of the active window when there is none). An extraction may run on a
// thread of its own: the boxes still show on the window's thread, one at a
// time, while the asking thread waits for the answer.
class PromptAsker : public ExtractAsker
{
public:
    explicit PromptAsker(QWidget* parent = nullptr);
    ~PromptAsker() override;

    Answer askReplace(const QString& name) override;
    QString askPassword() override;

    // Runs show on the window's thread and returns once it has; from that
    // thread itself it runs at once. False, with nothing shown, once cancelled.
    bool showAndWait(std::function<void()> show);
    // Ends every wait under way and refuses the later ones, so that a thread
    // waiting for an answer goes on with the safe answer (the window closes).
    void cancel();

private:
    struct Channel;

    QPointer<QWidget> m_parent;
    std::shared_ptr<Channel> m_channel;
};
