-- Alta, o actualización cuando el slug ya existe: cambia el nombre y cada campo
-- opcional que se haya pasado; la fecha de creación se queda.
INSERT INTO artefactos (slug, nombre, version, descripcion, requiere_node, url_paquete,
                        url_instalador, comando_instalacion, pagina, creado, actualizado)
VALUES (
  lower(trim(:slug)),
  trim(:nombre),
  COALESCE(trim(:version), ''),
  COALESCE(:descripcion, ''),
  COALESCE(:requiere_node, 0),
  COALESCE(trim(:url_paquete), ''),
  COALESCE(trim(:url_instalador), ''),
  COALESCE(:comando_instalacion, ''),
  COALESCE(trim(:pagina), ''),
  CAST(strftime('%s', 'now') AS INTEGER) * 1000,
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
ON CONFLICT (slug) DO UPDATE SET
  nombre = excluded.nombre,
  version = CASE WHEN :version IS NULL THEN version ELSE excluded.version END,
  descripcion = CASE WHEN :descripcion IS NULL THEN descripcion ELSE excluded.descripcion END,
  requiere_node = CASE WHEN :requiere_node IS NULL THEN requiere_node ELSE excluded.requiere_node END,
  url_paquete = CASE WHEN :url_paquete IS NULL THEN url_paquete ELSE excluded.url_paquete END,
  url_instalador = CASE WHEN :url_instalador IS NULL THEN url_instalador ELSE excluded.url_instalador END,
  comando_instalacion = CASE WHEN :comando_instalacion IS NULL THEN comando_instalacion ELSE excluded.comando_instalacion END,
  pagina = CASE WHEN :pagina IS NULL THEN pagina ELSE excluded.pagina END,
  actualizado = excluded.actualizado
RETURNING id, slug, nombre, version;
