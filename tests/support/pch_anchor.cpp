// Anchors the precompiled header shared by the server's test programs.
