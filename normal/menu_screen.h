// The frame the menu and the entry editor share: where things go on a
// screen of the terminal's size, the box, the help text and the colours.
#pragma once

#include <vesk/types.h>

// W x H from the terminal. On a screen of 14 rows and more: the banner on
// row 1, the box's top border on row 3, the window on rows 4 to H - 10, the
// bottom border on row H - 9, the help text from row H - 7, the timeout or
// completion rows H - 3 and H - 2. A lower screen keeps the box and those
// two rows only: the border on row 0, the window down to row H - 4.
struct menu_layout {
  int width;
  int height;
  bool full;   // room for the banner and the help text
  int top;     // the top border's row
  int rows;    // the window's rows, at least 1
  int status;  // the timeout line; completions use it and the row below

  int first_row() const { return top + 1; }
  int last_row() const { return top + rows; }
  int bottom() const { return top + rows + 1; }
  int right() const { return width - 4; }   // the right border's column
  int marks() const { return width - 3; }   // the column of the scroll marks
};

menu_layout menu_get_layout(void);

// Moves the cursor to (X, Y), or as near as the screen allows.
void menu_goto(const menu_layout &l, int x, int y);
// COUNT blanks from (X, Y), never past the row's last cell but one.
void menu_blank(const menu_layout &l, int x, int y, int count);
// The scroll marks: up on the window's first row, down on its last.
void menu_draw_marks(const menu_layout &l, bool up, bool down);

// Draws the page: banner, box and help text (EDIT: the editor's), in the
// menu colours taken afresh from the terminal's and `menu_color_normal`,
// `menu_color_highlight`.
void vesk_menu_init_page(int nested, int edit);
// Selects the menu colours, highlighted or normal, for what follows.
void menu_colors(bool highlight);
// Back to the terminal's own colours, normal state.
void menu_terminal_colors(void);
