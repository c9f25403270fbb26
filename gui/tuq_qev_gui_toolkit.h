// Where the toolkit takes its plugins and its qt.conf from. By default Qt
// looks for plugins in the program's own folder too, and reads a qt.conf
// there (which can name any plugin folder); a program started from a folder
// another user can change would then run that user's code. The qt.conf the
// program carries as a resource (:/qt/etc/qt.conf, which Qt prefers to any
// file) names the system's folders, so a qt.conf beside the program is never
// read; the program's folder stays a plugin folder only while no other user
// can change it, any folder above it, or any folder in it.
//
// Thread contract: the main thread, before any other thread exists (the
// first call changes the environment for a moment).
#pragma once

#include <string>

class QCoreApplication;

namespace qev {

// True when someone but this user and root can change the folder the
// program lies in, or rename it or any folder above it away (a folder of
// another owner, or one writable by others without the sticky bit), or can
// change a folder in it (where the toolkit looks for plugins by kind). aWhy
// gets which folder and why.
bool ProgramFolderOthersChange(std::string* aWhy = nullptr);

// Call before the application object is made: where the program's folder is
// not trusted, the plugin paths the application object starts with leave it
// out. Qt adds the program's folder to what setLibraryPaths gave unless that
// folder was among the paths it computed before: it is offered there for a
// moment (QT_PLUGIN_PATH), so that its removal is what Qt keeps.
void KeepToolkitPluginsOutOfProgramFolder();

// Call once the application object exists: removes the program's folder
// from the plugin paths again where it is not trusted, whatever the toolkit
// did meanwhile, for every plugin loaded later.
void CheckToolkitPluginPaths();

}  // namespace qev
