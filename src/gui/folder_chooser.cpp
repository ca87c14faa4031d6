/*
 * Lets a worker thread ask for a folder while the dialog itself runs on the GTK main thread.
 * PickBlocking records a promise, queues ShowChooser on the main loop and blocks on the future;
 * OnResponse or Close fulfils the promise. The shared State keeps the set of open picks, and its
 * mutex decides which of the two answers.
 */
#include "gui/folder_chooser.h"

#include <future>
#include <mutex>
#include <set>

namespace nolvo::gui {

using Answer = std::promise<Result<std::string>>;

struct FolderChooser::State {
  std::mutex mu;
  bool closed = false;
  std::set<std::shared_ptr<Answer>> waiting;
  GWeakRef parent;

  // Each pick is answered once, by whoever takes it out of `waiting` first.
  void Settle(const std::shared_ptr<Answer>& answer, Result<std::string> value) {
    {
      std::lock_guard lock(mu);
      // Close has already answered this pick; setting the promise a second time would throw.
      if (waiting.erase(answer) == 0) return;
    }
    answer->set_value(std::move(value));
  }
};

namespace {

// Shared ownership keeps the state and the promise alive while the dialog is open, even if the
// FolderChooser is destroyed meanwhile.
struct PickJob {
  std::shared_ptr<FolderChooser::State> state;
  std::shared_ptr<Answer> answer;
};

void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<PickJob*>(data);
  // Any response other than accept leaves this empty text, which stands for a cancelled pick.
  Result<std::string> value = std::string();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) {
      value = std::string(path);
      g_free(path);
    } else {
      value = Fail("the chosen folder is not on this computer's file system");
    }
  }
  job->state->Settle(job->answer, std::move(value));
  delete job;
  // Drops the reference that NewFolderChooser returned, now that the dialog has been answered.
  g_object_unref(dialog);
}

gboolean ShowChooser(gpointer data) {
  auto* job = static_cast<PickJob*>(data);
  {
    std::lock_guard lock(job->state->mu);
    if (job->state->closed) {
      // No answer is needed here, since Close took this pick out of the set and answered it.
      delete job;
      return G_SOURCE_REMOVE;
    }
  }
  // Gives a strong reference, or null once the window is gone; it is released as soon as the
  // chooser has been made.
  auto* parent = static_cast<GtkWindow*>(g_weak_ref_get(&job->state->parent));
  GtkFileChooserNative* chooser = NewFolderChooser(parent);
  if (parent != nullptr) g_object_unref(parent);
  g_signal_connect(chooser, "response", G_CALLBACK(OnResponse), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkFileChooserNative* NewFolderChooser(GtkWindow* parent) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(kSelectFolderTitle, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_show_hidden(fc, FALSE);
  gtk_file_chooser_set_create_folders(fc, FALSE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  return chooser;
}

FolderChooser::FolderChooser(GtkWindow* parent) : state_(std::make_shared<State>()) {
  g_weak_ref_init(&state_->parent, parent);
}

FolderChooser::~FolderChooser() {
  Close();
  // Close must come first: a ShowChooser still queued then sees the closed flag and returns before
  // it reads this weak reference.
  g_weak_ref_clear(&state_->parent);
}

Result<std::string> FolderChooser::PickBlocking() {
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return std::string();
    // Recorded before the dialog is queued, because Settle ignores an answer that isn't in the set
    // and the caller would wait forever.
    state_->waiting.insert(answer);
  }
  g_idle_add(ShowChooser, new PickJob{state_, answer});
  return future.get();
}

void FolderChooser::Close() {
  std::set<std::shared_ptr<Answer>> waiting;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Taking the whole set under the lock leaves nothing for a later Settle to find, so the
    // promises can be fulfilled outside it.
    waiting.swap(state_->waiting);
  }
  for (const auto& answer : waiting) answer->set_value(std::string());
}

}  // namespace nolvo::gui
