// Anchors the precompiled header shared by the upper rooms' test programs.
