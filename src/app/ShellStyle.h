#pragma once

#include <gtk/gtk.h>

namespace halcyra {

// The shell's few looks, as CSS classes on the default display: the text styles the
// status views use, the warning orange, and the notice banner. The rest follows the
// desktop's theme.
//
// Thread affinity: the main thread, after GTK is initialised.
namespace shellStyle {

inline constexpr const char* headline = "halcyra-headline";
inline constexpr const char* callout = "halcyra-callout";
inline constexpr const char* caption = "halcyra-caption";
inline constexpr const char* monospace = "halcyra-monospace";
inline constexpr const char* secondary = "dim-label";
inline constexpr const char* warningIcon = "halcyra-warning-icon";
inline constexpr const char* notice = "halcyra-notice";
// On a window that shows the page's background colour, with the text colour chosen
// for it (the page host sets both).
inline constexpr const char* pageColoured = "halcyra-page-coloured";

// Adds the shell's style sheet to the default display; later calls do nothing.
void install();

// The status screens' layout: a vertical box with 16 px between its children, 40 px
// of margin, centred in all the room it is given, named `name` for tests and styling.
// Returns it with its floating reference sunk (the caller owns one reference).
GtkWidget* centredColumn(const char* name);

// A container that gives `child` at most `maximumWidth` pixels of width (less when
// less is given), centred in the width it gets; its height follows the child's height
// for that width. Takes the child's floating reference.
GtkWidget* widthClamp(GtkWidget* child, int maximumWidth);

}  // namespace shellStyle
}  // namespace halcyra
