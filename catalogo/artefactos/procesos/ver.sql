SELECT *
FROM artefactos
WHERE slug = lower(trim(:slug));
