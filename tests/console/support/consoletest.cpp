/*
 * Records what the console's tests see through the user-interface facade, and keeps the Qt event
 * loop running while tests wait. TScriptedUi stores every box in Boxes before calling OnBox,
 * answers questions from Answers in order, and counts hourglass and repaint calls; Texts filters
 * what was stored. WhenModalOpens polls with a timer owned by the application until a newer,
 * visible modal dialog is active. The other helpers spin processEvents under a QElapsedTimer, and
 * LongestHoldDuring measures the gaps between ticks of a 50 ms probe timer.
 */
#include "tests/console/support/consoletest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <memory>

void TScriptedUi::ShowInformation(QWidget*, const std::string& text) {
    Boxes.push_back({"information", text});
    // OnBox gets a reference into Boxes, which stays valid only until the vector grows again.
    if (OnBox)
        OnBox(Boxes.back());
}

bool TScriptedUi::AskYesNo(QWidget*, const std::string& text) {
    Boxes.push_back({"question", text});
    if (OnBox)
        OnBox(Boxes.back());
    // An unscripted question is answered No.
    if (Answers.empty())
        return false;
    bool answer = Answers.front();
    Answers.pop_front();
    return answer;
}

void TScriptedUi::ShowError(QWidget*, const std::string& text) {
    Boxes.push_back({"error", text});
    if (OnBox)
        OnBox(Boxes.back());
}

void TScriptedUi::SetHourglass(bool on) {
    // Each on adds one and each off takes one away, so nested pairs end at 0; an unmatched off
    // makes the depth negative.
    HourglassDepth += on ? 1 : -1;
    if (on)
        ++HourglassShown;
}

void TScriptedUi::RepaintNow(QWidget* widget) {
    ++Repaints;
    // Counted, then passed on to the facade's own repaint.
    TUiFacade::RepaintNow(widget);
}

std::vector<std::string> TScriptedUi::Texts(const std::string& kind) const {
    std::vector<std::string> texts;
    for (const Box& box : Boxes)
        if (box.Kind == kind)
            texts.push_back(box.Text);
    return texts;
}

void WhenModalOpens(std::function<void(QDialog*)> action, std::chrono::milliseconds timeout) {
    // Parented to qApp so it outlives this call; both ending branches call deleteLater on it.
    auto timer = new QTimer(qApp);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    // The dialog already modal at the call is remembered so that only a newer one triggers the
    // action; QPointer turns null if that dialog is destroyed.
    auto seen = std::make_shared<QPointer<QWidget>>(QApplication::activeModalWidget());
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, started, seen, action, timeout] {
        auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // A dialog that is active but not yet visible is skipped until a later tick.
        if (modal && modal != seen->data() && modal->isVisible()) {
            // Stopped before the action runs, so that ticks during a nested event loop of the
            // action cannot run it a second time.
            timer->stop();
            timer->deleteLater();
            action(modal);
        } else if (started->elapsed() > timeout.count()) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

bool ProcessEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout.count())
            return condition();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QApplication::sendPostedEvents();
    }
    return true;
}

void ProcessEventsFor(std::chrono::milliseconds duration) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::chrono::milliseconds LongestHoldDuring(const std::function<void()>& action) {
    QTimer probe;
    probe.setInterval(50);
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto now = std::chrono::steady_clock::now();
        // Ticks at 50 and 100 ms, then a 300 ms block with no events, make the next gap 300 ms,
        // which becomes longest.
        longest = std::max(longest, now - last);
        last = now;
    });
    probe.start();
    action();
    // The gap since the last tick counts too, so an action that never lets the probe tick still
    // reports its whole run.
    longest = std::max(longest, std::chrono::steady_clock::now() - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

std::chrono::milliseconds LongestHold(std::chrono::milliseconds duration) {
    return LongestHoldDuring([duration] { ProcessEventsFor(duration); });
}
