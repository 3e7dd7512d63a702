// Video view: camera, overlay and going live with video.
