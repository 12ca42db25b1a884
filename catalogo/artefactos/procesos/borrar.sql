DELETE FROM artefactos
WHERE slug = lower(trim(:slug))
RETURNING id, slug;
