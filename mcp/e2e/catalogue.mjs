// The tool catalogue and instructions as spotra-mcp announces them.
const PATH = { type: 'string', description: 'Absolute path of the image (jpg, png, webp, bmp, tiff).' };
const MIN_SCORE = { type: 'number', description: 'Confidence cutoff 0-1. Default 0.5.' };

export const INSTRUCTIONS =
  'Korvane Spotra locates objects in images from a plain-words description and can cut them out with ' +
  'transparent backgrounds (SAM3), locally on this machine. Nothing is uploaded. Pass absolute file paths. ' +
  'The first call loads the models and can take a few seconds.';

export const EXPECTED_TOOLS = [
  {
    name: 'find_objects',
    description:
      "Find every instance of an object in an image from a short text description (e.g. 'person', 'red car', " +
      "'street sign'). Returns each instance's confidence score and pixel bounding box. Nothing is written or uploaded.",
    inputSchema: {
      type: 'object',
      properties: {
        path: PATH,
        object: { type: 'string', description: 'What to find, in a few words.' },
        min_score: MIN_SCORE,
      },
      required: ['path', 'object'],
    },
  },
  {
    name: 'cut_out_object',
    description:
      'Cut an object out of an image from a short text description and save it as a cropped PNG with a ' +
      'transparent background. One file is written per found instance. Returns the output paths. The original ' +
      'file is never modified.',
    inputSchema: {
      type: 'object',
      properties: {
        path: PATH,
        object: { type: 'string', description: 'What to cut out, in a few words.' },
        region: {
          type: 'array',
          description:
            'Optional region hint [center_x, center_y, width, height], normalized 0-1, to disambiguate which ' +
            'instance is meant.',
          items: { type: 'number' },
          minItems: 4,
          maxItems: 4,
        },
        output_dir: { type: 'string', description: 'Directory for the cutout PNGs. Default: next to the image.' },
        min_score: MIN_SCORE,
      },
      required: ['path', 'object'],
    },
  },
];
