// screen_texts.h: the texts a run writes on its screen, in their places and colours, for the
// playback and the player alike: the banner, the -s/-t pause's prompt (and its erasure), the
// closing message.
//
//     stx_show_banner();                  // once graphics are up
//     stx_show_prompt(); ...key...; stx_erase_prompt();
//     stx_show_closing_and_wait();        // the last frame was played
#pragma once

// The two banner lines under the lattice, in the current colour.
void stx_show_banner(void);
// The pause's prompt, in light green; it stands until stx_erase_prompt.
void stx_show_prompt(void);
// The prompt's place filled with black.
void stx_erase_prompt(void);
// The closing message, in light red, then one key (getch).
void stx_show_closing_and_wait(void);
